// The system-facts seam: what GetVersionExA and the machine's registry say about Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Platform identifiers, suite bits and product types as GetVersionExA reports them.
constexpr uint32_t kVerPlatformWin32s = 0;
constexpr uint32_t kVerPlatformWin32Windows = 1;
constexpr uint32_t kVerPlatformWin32Nt = 2;
constexpr uint32_t kVerPlatformWin32Ce = 3;
constexpr uint16_t kVerSuiteEnterprise = 0x0002;
constexpr uint16_t kVerSuiteDatacenter = 0x0080;
constexpr uint16_t kVerSuitePersonal = 0x0200;
constexpr uint16_t kVerSuiteBlade = 0x0400;
constexpr uint8_t kVerNtWorkstation = 1;
constexpr uint8_t kVerNtDomainController = 2;
constexpr uint8_t kVerNtServer = 3;

// The fields of OSVERSIONINFOEXA; the basic call fills only the first five.
struct SystemVersionInfo {
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    uint32_t platformId = 0;
    char csdVersion[128] = {};
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t suiteMask = 0;
    uint8_t productType = 0;
};

class ISystemFacts {
  public:
    virtual ~ISystemFacts() = default;
    // GetModuleHandleA("KERNEL32.DLL") is not null.
    virtual bool HasKernel32() = 0;
    // GetProcAddress(kernel32, "GetVersionExA") is not null.
    virtual bool HasGetVersionEx() = 0;
    // GetVersionExA with an OSVERSIONINFOEXA (156 bytes): false when the call fails.
    virtual bool GetVersionExtended(SystemVersionInfo& info) = 0;
    // GetVersionExA with an OSVERSIONINFOA (148 bytes): false when the call fails.
    virtual bool GetVersionBasic(SystemVersionInfo& info) = 0;
    // GetVersion().
    virtual uint32_t GetPlainVersion() = 0;
    // RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE) succeeds.
    virtual bool KeyExists(const std::string& path) = 0;
    // RegQueryValueExA of `name` under HKEY_LOCAL_MACHINE\path: its type and all of its bytes.
    virtual bool QueryValue(const std::string& path, const std::string& name, uint32_t& type,
                            std::vector<uint8_t>& data) = 0;
    // The current user's local application data folder, created when missing
    // (SHGetFolderPathW with CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE), in UTF-8 like every path
    // the file seam takes: false when the shell cannot name it.
    virtual bool GetLocalAppDataFolder(std::string& path) = 0;
};
