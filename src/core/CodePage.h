// The code-page seam: the system's 8-bit (ANSI) text to UTF-16.
#pragma once

#include <string>

class ICodePage {
  public:
    virtual ~ICodePage() = default;
    // The whole text converted to UTF-16 units (MultiByteToWideChar with CP_ACP on Windows);
    // empty for an empty text.
    virtual std::u16string ToUtf16(const std::string& text) = 0;
    // The reverse (WideCharToMultiByte with CP_ACP on Windows): a unit the code page cannot
    // spell becomes '?' (Windows may first put a similar letter: 'L' for 'Ł').
    virtual std::string FromUtf16(const std::u16string& text) = 0;
};

// Windows code page 1252: the 8-bit text of builds that have no ANSI code page of their own.
class CWindows1252CodePage : public ICodePage {
  public:
    std::u16string ToUtf16(const std::string& text) override;
    std::string FromUtf16(const std::u16string& text) override;
};

// The process-wide ANSI code page of record texts: Windows-1252 unless the platform installed
// its own (the Windows layer installs the system's ANSI code page).
ICodePage& AnsiCodePage();
// Installs `codePage` for the whole process; nullptr puts Windows-1252 back.
void SetAnsiCodePage(ICodePage* codePage);
