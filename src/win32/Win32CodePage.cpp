// The code-page seam on MultiByteToWideChar with the system's ANSI code page.
#include "win32/Win32CodePage.h"

#include <windows.h>

std::u16string CWin32CodePage::ToUtf16(const std::string& text) {
    if (text.empty()) {
        return std::u16string();
    }
    int length = static_cast<int>(text.size());
    int units = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (units <= 0) {
        return std::u16string();
    }
    std::u16string wide(static_cast<size_t>(units), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), length, reinterpret_cast<wchar_t*>(&wide[0]),
                        units);
    return wide;
}
