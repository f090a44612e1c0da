// The description of the operating system written at the head of the debug log.
#pragma once

#include <cstdint>
#include <string>

class ISystemFacts;

// Suite flags of OSVersionInfo.
constexpr uint32_t kOsSuiteEnterprise = 0x0001;
constexpr uint32_t kOsSuiteDatacenter = 0x0002;
constexpr uint32_t kOsSuitePersonal = 0x0004;
constexpr uint32_t kOsSuiteWebEdition = 0x0008;
constexpr uint32_t kOsSuitePrimaryDomainController = 0x0010;
constexpr uint32_t kOsSuiteBackupDomainController = 0x0020;
constexpr uint32_t kOsSuiteUniprocessorFree = 0x0040;
constexpr uint32_t kOsSuiteUniprocessorChecked = 0x0080;
constexpr uint32_t kOsSuiteMultiprocessorFree = 0x0100;
constexpr uint32_t kOsSuiteMultiprocessorChecked = 0x0200;

// Platform codes: 0 DOS, 1 16-bit Windows, 2 the Windows 95 family, 3 the NT family, 4 CE.
struct OSVersionInfo {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t platform = 0;
    char servicePackText[128] = {};
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint32_t baseMajor = 0;
    uint32_t baseMinor = 0;
    uint32_t baseBuild = 0;
    uint32_t basePlatform = 0;
    char baseServicePackText[128] = {};
    uint16_t baseServicePackMajor = 0;
    uint16_t baseServicePackMinor = 0;
    uint32_t suiteFlags = 0;
    // 0 workstation, 1 server, 2 domain controller.
    uint32_t productType = 0;
};

// The version families, all on the underlying (base) version.
inline bool Is95(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor == 0 && v.baseBuild == 950;
}
inline bool Is95SP1(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseBuild > 950 && v.baseBuild <= 1080;
}
inline bool Is95OSR2(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor < 10 && v.baseBuild > 1080;
}
inline bool Is98(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor == 10 && v.baseBuild == 1998;
}
inline bool Is98SP1(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor == 10 && v.baseBuild > 1998 &&
           v.baseBuild < 2183;
}
inline bool Is98SE(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor == 10 && v.baseBuild >= 2183;
}
inline bool IsMe(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor == 90;
}
inline bool IsNT4OrEarlier(const OSVersionInfo& v) {
    return v.basePlatform == 3 && v.baseMajor <= 4;
}
inline bool Is2000(const OSVersionInfo& v) {
    return v.basePlatform == 3 && v.baseMajor == 5 && v.baseMinor == 0;
}
inline bool IsXPFamily(const OSVersionInfo& v) {
    return v.basePlatform == 3 && v.baseMajor == 5 && v.baseMinor != 0;
}
inline bool IsXPDesktop(const OSVersionInfo& v) {
    return IsXPFamily(v) && ((v.suiteFlags & kOsSuitePersonal) || v.productType == 0);
}

inline bool IsDos(const OSVersionInfo& v) {
    return v.basePlatform == 0;
}
inline bool IsWin32s(const OSVersionInfo& v) {
    return v.basePlatform == 1;
}
inline bool Is9x(const OSVersionInfo& v) {
    return v.basePlatform == 2;
}
inline bool IsNt(const OSVersionInfo& v) {
    return v.basePlatform == 3;
}
inline bool IsCe(const OSVersionInfo& v) {
    return v.basePlatform == 4;
}

// Fills `info` from the version calls and the machine's registry; false when no version could
// be had.
bool GetOSVersion(ISystemFacts& facts, OSVersionInfo& info);
// One line such as "Windows XP (Professional), (Uniprocessor Free) v5.1 Build:2600 Service Pack:2".
std::string GetOSDescription(ISystemFacts& facts);
