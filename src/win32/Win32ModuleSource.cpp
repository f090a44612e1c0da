// The module seam on GetModuleFileNameW, FindResourceA and LoadResource.
#include "win32/Win32ModuleSource.h"

#include <windows.h>

#include "win32/Utf8Text.h"

bool CWin32ModuleSource::GetModulePath(ModuleHandle module, std::string& path) {
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), buffer, MAX_PATH);
    // A path of MAX_PATH characters was cut short (and is not terminated on Windows XP).
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    path = WideToUtf8(buffer, length);
    return true;
}

bool CWin32ModuleSource::GetVersionResource(ModuleHandle module, std::vector<uint8_t>& bytes) {
    HMODULE instance = static_cast<HMODULE>(module);
    HRSRC found = FindResourceA(instance, MAKEINTRESOURCEA(VS_VERSION_INFO), RT_VERSION);
    if (!found) {
        return false;
    }
    DWORD size = SizeofResource(instance, found);
    HGLOBAL loaded = LoadResource(instance, found);
    const BYTE* data = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    if (!data || size == 0) {
        return false;
    }
    bytes.assign(data, data + size);
    return true;
}
