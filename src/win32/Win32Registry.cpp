// The registry seam on RegOpenKeyExA and its relatives, under HKEY_CURRENT_USER.
#include "win32/Win32Registry.h"

#include <windows.h>

#include "win32/WinCalls.h"

// Opens an existing key with full access. `*key` is null whenever the call fails, and the Windows
// error code is returned as it is.
long CWin32Registry::OpenKey(const std::string& path, RegistryKeyHandle* key) {
    HKEY opened = nullptr;
    long error =
        g_winCalls.RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &opened);
    *key = error == ERROR_SUCCESS ? opened : nullptr;
    return error;
}

// Opens the key, or creates it as a non-volatile key. Like OpenKey, it leaves `*key` null on
// failure.
long CWin32Registry::CreateKey(const std::string& path, RegistryKeyHandle* key) {
    HKEY created = nullptr;
    long error = g_winCalls.RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                            &created, nullptr);
    *key = error == ERROR_SUCCESS ? created : nullptr;
    return error;
}

// `size` works both ways: on entry it is the room in `data`, and on return it is the value's byte
// count. The outputs are written even on an error, so ERROR_MORE_DATA with a 4-byte room for an
// 8-byte value sets `*size` to 8 for a retry. A null `type` or `size` is simply not reported.
long CWin32Registry::QueryValue(RegistryKeyHandle key, const std::string& name, uint32_t* type,
                                void* data, uint32_t* size) {
    DWORD valueType = 0;
    DWORD valueSize = size ? *size : 0;
    long error =
        g_winCalls.RegQueryValueExA(static_cast<HKEY>(key), name.c_str(), nullptr, &valueType,
                                    static_cast<BYTE*>(data), size ? &valueSize : nullptr);
    if (type) {
        *type = valueType;
    }
    if (size) {
        *size = valueSize;
    }
    return error;
}

long CWin32Registry::SetValue(RegistryKeyHandle key, const std::string& name, uint32_t type,
                              const void* data, uint32_t size) {
    return g_winCalls.RegSetValueExA(static_cast<HKEY>(key), name.c_str(), 0, type,
                                     static_cast<const BYTE*>(data), size);
}

long CWin32Registry::DeleteValue(RegistryKeyHandle key, const std::string& name) {
    return g_winCalls.RegDeleteValueA(static_cast<HKEY>(key), name.c_str());
}

// Called directly, not through g_winCalls; the result comes back as a Windows error code.
long CWin32Registry::CloseKey(RegistryKeyHandle key) {
    return RegCloseKey(static_cast<HKEY>(key));
}
