// The code-page seam on MultiByteToWideChar with the system's ANSI code page.
#include "win32/Win32CodePage.h"

#include <windows.h>

std::u16string CWin32CodePage::ToUtf16(const std::string& text) {
    if (text.empty()) {
        return std::u16string();
    }
    int length = static_cast<int>(text.size());
    int units = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    std::u16string wide(units > 0 ? static_cast<size_t>(units) : 0, u'\0');
    if (units <= 0 || MultiByteToWideChar(CP_ACP, 0, text.data(), length,
                                          reinterpret_cast<wchar_t*>(&wide[0]), units) != units) {
        // A text the system cannot convert is still sent, read as Windows-1252, rather than as
        // an empty field or as zeros.
        return CWindows1252CodePage().ToUtf16(text);
    }
    return wide;
}

std::string CWin32CodePage::FromUtf16(const std::u16string& text) {
    if (text.empty()) {
        return std::string();
    }
    const wchar_t* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = static_cast<int>(text.size());
    // The code page's own default character ('?'): a UTF-8 code page takes no other.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string ansi(bytes > 0 ? static_cast<size_t>(bytes) : 0, '\0');
    if (bytes <= 0 ||
        WideCharToMultiByte(CP_ACP, 0, wide, length, &ansi[0], bytes, nullptr, nullptr) != bytes) {
        return CWindows1252CodePage().FromUtf16(text);
    }
    return ansi;
}
