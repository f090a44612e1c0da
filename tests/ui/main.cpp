// The dialog tests' runner: one single-threaded apartment, as in the player.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include "win32/Win32Handles.h"

namespace {

// Under Wine on a bare X server there is no window manager: Wine should then draw the window
// frames itself (so screenshots show them) and not wait for a manager when windows go. The
// driver reads this setting as the process starts, so the first run that writes it runs the
// tests again in a new process. True when this process may go on.
bool UnmanagedWindowsUnderWine(int* childResult) {
    COwnedKey key;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\AppDefaults\\ui_tests.exe\\X11 Driver",
                        0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Put(),
                        &disposition) != ERROR_SUCCESS)
        return true;
    RegSetValueExA(key.Get(), "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
    key.Reset();
    if (disposition != REG_CREATED_NEW_KEY)
        return true;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, GetCommandLineA(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
        return true;
    const COwnedKernelHandle thread(process.hThread);
    const COwnedKernelHandle child(process.hProcess);
    WaitForSingleObject(child.Get(), INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(child.Get(), &code);
    *childResult = static_cast<int>(code);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int childResult = 0;
    if (!UnmanagedWindowsUnderWine(&childResult))
        return childResult;
    CoInitialize(nullptr);
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    doctest::Context context(argc, argv);
    int result = context.run();
    CoUninitialize();
    return result;
}
