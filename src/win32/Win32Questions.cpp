// The questions seam on MessageBoxA and ShellExecuteW.
#include "win32/Win32Questions.h"

#include <windows.h>

#include <shellapi.h>

#include "win32/Utf8Text.h"

int CWin32Questions::ShowMessageBox(WindowHandle owner, const std::string& text,
                                    const std::string& caption, uint32_t flags) {
    return MessageBoxA(static_cast<HWND>(owner), text.c_str(), caption.c_str(), flags);
}

bool CWin32Questions::OpenFile(WindowHandle owner, const std::string& file) {
    HINSTANCE result = ShellExecuteW(static_cast<HWND>(owner), L"open", Utf8ToWide(file).c_str(),
                                     nullptr, nullptr, SW_SHOWNORMAL);
    // The shell reports success as a value above 32.
    return reinterpret_cast<INT_PTR>(result) > 32;
}
