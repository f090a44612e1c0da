// The questions seam: message boxes and the shell's "open", for the few places that ask the user.
#pragma once

#include <cstdint>
#include <string>

// A window as the system hands it out (an HWND on Windows); null for none.
using WindowHandle = void*;

// Message box flags and answers as Windows numbers them.
constexpr uint32_t kMbOk = 0x0;
constexpr uint32_t kMbYesNo = 0x4;
constexpr uint32_t kMbIconQuestion = 0x20;
constexpr uint32_t kMbIconWarning = 0x30;
constexpr uint32_t kMbIconInformation = 0x40;
constexpr int kIdOk = 1;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

class IQuestions {
  public:
    virtual ~IQuestions() = default;
    // MessageBoxA(owner, text, caption, flags): the button chosen, 0 when no box could be shown.
    virtual int ShowMessageBox(WindowHandle owner, const std::string& text,
                               const std::string& caption, uint32_t flags) = 0;
    // ShellExecuteW(owner, "open", file, nullptr, nullptr, SW_SHOWNORMAL), `file` a path or an
    // address in UTF-8: true when the shell accepted it (a result above 32).
    virtual bool OpenFile(WindowHandle owner, const std::string& file) = 0;
};
