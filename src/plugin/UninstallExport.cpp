// The uninstaller's export of a listener's unsent plays, run through rundll32 before it deletes
// the listener's data: the same text as the settings window's "Export unsent plays...".
#include <windows.h>

#include <string>
#include <vector>

#include "diagnostics/CatchAll.h"
#include "engine/Zimbler.h"
#include "win32/Utf8Text.h"

namespace {

// The texts between double quotes: `"a" "b"` gives a and b; anything else outside them, none.
std::vector<std::wstring> QuotedArguments(const wchar_t* commandLine) {
    std::vector<std::wstring> arguments;
    const std::wstring text = commandLine ? commandLine : L"";
    size_t at = 0;
    while ((at = text.find_first_not_of(L" \t", at)) != std::wstring::npos) {
        const size_t end = text.find(L'"', at + 1);
        if (text[at] != L'"' || end == std::wstring::npos) {
            return {};
        }
        arguments.push_back(text.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return arguments;
}

// Writes `text` to `path`, which must not exist yet. It goes whole under a temporary name beside
// it, created new and never opened through a link someone left there, then takes its name: the
// file is either the whole export or not there.
bool WriteNewFile(const std::wstring& path, const std::string& text) {
    const std::wstring temporary = path + L".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    bool done = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) &&
                written == text.size() && FlushFileBuffers(file);
    CloseHandle(file);
    done = done && MoveFileW(temporary.c_str(), path.c_str());
    if (!done) {
        DeleteFileW(temporary.c_str());
    }
    return done;
}

}  // namespace

// rundll32 wmp_zimbler.dll,ExportUnsentPlays "<data folder>" "<new file>"
// The data folder is the listener's Harkvale folder (the 64-bit player's is read from its x64
// folder inside it). Success shows only in the file: rundll32 reports nothing.
extern "C" void CALLBACK ExportUnsentPlaysW(HWND, HINSTANCE, LPWSTR commandLine, int) {
    CatchAll("ExportUnsentPlays", [&] {
        const std::vector<std::wstring> arguments = QuotedArguments(commandLine);
        if (arguments.size() != 2 || arguments[0].empty() || arguments[1].empty()) {
            return;
        }
        std::string folder = WideToUtf8(arguments[0].data(), arguments[0].size());
        if (folder.back() != '\\') {
            folder += '\\';
        }
        std::string text;
        CZimbler::UnsentPlaysText(folder, text);
        WriteNewFile(arguments[1], text);
    });
}
