// The system-facts seam on GetVersionExA, GetVersion and the registry of the machine.
#include "win32/Win32SystemFacts.h"

#include <windows.h>

#include <shlobj.h>

#include <cstring>
#include <cwchar>

#include "win32/Utf8Text.h"
#include "win32/Win32Handles.h"

namespace {

// Copies the fields both version structures share. The service-pack text is copied whole, with its
// size checked equal at compile time, and its last byte forced to zero so `csdVersion` is
// terminated even when every byte was filled.
void CopyBasic(const OSVERSIONINFOA& from, SystemVersionInfo& info) {
    info.majorVersion = from.dwMajorVersion;
    info.minorVersion = from.dwMinorVersion;
    info.buildNumber = from.dwBuildNumber;
    info.platformId = from.dwPlatformId;
    static_assert(sizeof(info.csdVersion) == sizeof(from.szCSDVersion), "service pack text");
    std::memcpy(info.csdVersion, from.szCSDVersion, sizeof(info.csdVersion));
    info.csdVersion[sizeof(info.csdVersion) - 1] = '\0';
}

}  // namespace

// Asks only whether KERNEL32.DLL is already loaded in this process; it does not load it.
bool CWin32SystemFacts::HasKernel32() {
    return GetModuleHandleA("KERNEL32.DLL") != nullptr;
}

// Looks the export up by name in the loaded kernel instead of calling it.
bool CWin32SystemFacts::HasGetVersionEx() {
    HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
    return kernel && GetProcAddress(kernel, "GetVersionExA") != nullptr;
}

// Passing the size of OSVERSIONINFOEXA asks for the extended fields. A system that knows only the
// basic structure rejects the call, and GetVersionBasic asks again with the smaller size.
bool CWin32SystemFacts::GetVersionExtended(SystemVersionInfo& info) {
    OSVERSIONINFOEXA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&version))) {
        return false;
    }
    // The extended structure begins with the basic one's fields, so the cast reads them in place.
    CopyBasic(*reinterpret_cast<OSVERSIONINFOA*>(&version), info);
    info.servicePackMajor = version.wServicePackMajor;
    info.servicePackMinor = version.wServicePackMinor;
    info.suiteMask = version.wSuiteMask;
    info.productType = version.wProductType;
    return true;
}

bool CWin32SystemFacts::GetVersionBasic(SystemVersionInfo& info) {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(&version)) {
        return false;
    }
    CopyBasic(version, info);
    return true;
}

// The value comes back packed, exactly as GetVersion returns it.
uint32_t CWin32SystemFacts::GetPlainVersion() {
    return GetVersion();
}

// Opens with query access only, and only success of the open counts. `key` owns the handle it
// receives.
bool CWin32SystemFacts::KeyExists(const std::string& path) {
    COwnedKey key;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.Put()) ==
           ERROR_SUCCESS;
}

// Two reads: the first gets the size and the second gets the bytes. The size is taken again after
// the second read because the value can shrink in between; a value that grows fails the read.
// `type` and `data` change only when both reads succeed, through the swap.
bool CWin32SystemFacts::QueryValue(const std::string& path, const std::string& name, uint32_t& type,
                                   std::vector<uint8_t>& data) {
    COwnedKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.Put()) !=
        ERROR_SUCCESS) {
        return false;
    }
    DWORD valueType = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key.Get(), name.c_str(), nullptr, &valueType, nullptr, &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    std::vector<uint8_t> bytes(size);
    if (RegQueryValueExA(key.Get(), name.c_str(), nullptr, &valueType, bytes.data(), &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    bytes.resize(size);
    type = valueType;
    data.swap(bytes);
    return true;
}

// CSIDL_FLAG_CREATE has the shell create the folder if it is missing. The buffer holds MAX_PATH
// units, as the call needs, and an empty conversion counts as failure.
bool CWin32SystemFacts::GetLocalAppDataFolder(std::string& path) {
    wchar_t wide[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                SHGFP_TYPE_CURRENT, wide))) {
        return false;
    }
    path = WideToUtf8(wide, wcslen(wide));
    return !path.empty();
}
