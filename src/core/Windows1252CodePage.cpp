// Windows code page 1252 to UTF-16 and back, and the process-wide choice of the ANSI code page.
#include <atomic>

#include "core/CodePage.h"

namespace {

// 0x80-0x9F; the five bytes the code page leaves undefined map to themselves, as Windows does.
const char16_t kHighControls[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Made on first use, not when the module loads; null while Windows-1252 is in use.
ICodePage& Windows1252() {
    static CWindows1252CodePage codePage;
    return codePage;
}
std::atomic<ICodePage*> g_ansiCodePage{nullptr};

}  // namespace

std::u16string CWindows1252CodePage::ToUtf16(const std::string& text) {
    std::u16string wide;
    wide.reserve(text.size());
    for (unsigned char byte : text) {
        wide.push_back(byte >= 0x80 && byte <= 0x9F ? kHighControls[byte - 0x80] : byte);
    }
    return wide;
}

std::string CWindows1252CodePage::FromUtf16(const std::u16string& text) {
    std::string ansi;
    ansi.reserve(text.size());
    for (char16_t unit : text) {
        char byte = '?';
        if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
            byte = static_cast<char>(unit);
        } else {
            for (int i = 0; i < 32; ++i) {
                if (kHighControls[i] == unit) {
                    byte = static_cast<char>(0x80 + i);
                }
            }
        }
        ansi.push_back(byte);
    }
    return ansi;
}

ICodePage& AnsiCodePage() {
    ICodePage* codePage = g_ansiCodePage.load();
    return codePage ? *codePage : Windows1252();
}

void SetAnsiCodePage(ICodePage* codePage) {
    g_ansiCodePage.store(codePage);
}
