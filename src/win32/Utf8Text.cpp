// UTF-8 and UTF-16 with MultiByteToWideChar and WideCharToMultiByte (CP_UTF8, as on Windows XP).
#include "win32/Utf8Text.h"

#include <windows.h>

// Two passes: the first asks only for the number of UTF-16 units, the second fills a string of
// exactly that size. An empty input skips both calls, and a text the first pass rejects comes back
// empty.
std::wstring Utf8ToWide(const std::string& text) {
    const int length = static_cast<int>(text.size());
    const int units = length ? MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0) : 0;
    if (units <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, &wide[0], units);
    return wide;
}

// The same two passes toward UTF-8. No terminator is needed, because `length` bounds the input.
std::string WideToUtf8(const wchar_t* text, std::size_t length) {
    const int units = static_cast<int>(length);
    const int size =
        units ? WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr) : 0;
    if (size <= 0) {
        return std::string();
    }
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, units, &utf8[0], size, nullptr, nullptr);
    return utf8;
}
