// The server's unregistration: what it answers when a key cannot be deleted. The registry of the
// test's prefix lets every key go, so the deleting call is stood in for.
#include <doctest/doctest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "plugin/PluginRegistration.h"

namespace {

// What the stand-in answers for a path containing "CLSID" and for any other; every call is noted.
DWORD g_classAnswer = ERROR_SUCCESS;
DWORD g_otherAnswer = ERROR_SUCCESS;
std::vector<std::wstring> g_removed;

DWORD WINAPI StandInRemove(HKEY, const wchar_t* path) {
    g_removed.push_back(path);
    return std::wstring(path).find(L"CLSID") == 0 ? g_classAnswer : g_otherAnswer;
}

}  // namespace

TEST_CASE("unregistering answers the first key it could not delete, and tries both keys") {
    const struct {
        DWORD classAnswer, otherAnswer;
        HRESULT expected;
    } rows[] = {
        {ERROR_SUCCESS, ERROR_SUCCESS, S_OK},
        // Keys already gone are no failure.
        {ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, S_OK},
        // No rights to the machine's keys.
        {ERROR_SUCCESS, ERROR_ACCESS_DENIED, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
        {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
        {ERROR_ACCESS_DENIED, ERROR_KEY_DELETED, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
    };
    for (const auto& row : rows) {
        CAPTURE(row.classAnswer);
        CAPTURE(row.otherAnswer);
        g_classAnswer = row.classAnswer;
        g_otherAnswer = row.otherAnswer;
        g_removed.clear();
        CHECK(UnregisterPlugin(StandInRemove) == row.expected);
        CHECK(g_removed ==
              std::vector<std::wstring>{L"CLSID\\{E7C0F450-9B76-4481-B3DF-B3447B383762}",
                                        L"SOFTWARE\\Microsoft\\MediaPlayer\\UIPlugins\\"
                                        L"{E7C0F450-9B76-4481-B3DF-B3447B383762}"});
    }
}
