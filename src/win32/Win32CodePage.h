// CWin32CodePage: the system's ANSI code page to UTF-16 and back.
#pragma once

#include "core/CodePage.h"

class CWin32CodePage : public ICodePage {
  public:
    std::u16string ToUtf16(const std::string& text) override;
    std::string FromUtf16(const std::u16string& text) override;
};
