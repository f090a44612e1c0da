// The server's unregistration: what it answers when a key cannot be deleted. The registry of the
// test's prefix lets every key go, so the deleting call is stood in for.
#include <doctest/doctest.h>

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/PluginRegistration.h"

namespace {

// What the stand-in answers for the class key and for any other; every call is noted, with its
// root.
DWORD g_classAnswer = ERROR_SUCCESS;
DWORD g_otherAnswer = ERROR_SUCCESS;
std::vector<std::pair<HKEY, std::wstring>> g_removed;
const wchar_t kClassKey[] = L"Software\\Classes\\CLSID\\{E7C0F450-9B76-4481-B3DF-B3447B383762}";

DWORD WINAPI StandInRemove(HKEY root, const wchar_t* path) {
    g_removed.emplace_back(root, path);
    return std::wstring(path) == kClassKey ? g_classAnswer : g_otherAnswer;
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
        // Both in the machine's own keys, never through HKEY_CLASSES_ROOT, which may mean the
        // administrator's HKCU\Software\Classes.
        CHECK(g_removed == std::vector<std::pair<HKEY, std::wstring>>{
                               {HKEY_LOCAL_MACHINE, kClassKey},
                               {HKEY_LOCAL_MACHINE,
                                L"SOFTWARE\\Microsoft\\MediaPlayer\\UIPlugins\\"
                                L"{E7C0F450-9B76-4481-B3DF-B3447B383762}"}});
    }
}
