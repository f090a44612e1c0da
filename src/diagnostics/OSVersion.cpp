// GetOSVersion and GetOSDescription: which Windows, edition and service pack this is.
#include "diagnostics/OSVersion.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Registry.h"
#include "core/SystemFacts.h"

namespace {

const char kProductOptions[] = "System\\CurrentControlSet\\Control\\ProductOptions";
const char kCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

bool EqualNoCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A REG_SZ value as text (up to its first zero); false when missing or of another type.
bool ReadText(ISystemFacts& facts, const char* path, const char* name, std::string& text) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!facts.QueryValue(path, name, type, data) || type != kRegSz) {
        return false;
    }
    text.clear();
    for (uint8_t c : data) {
        if (c == 0) {
            break;
        }
        text += char(c);
    }
    return true;
}

// The number that starts at the first digit of a service-pack text; 0 without a digit.
uint16_t ServicePackNumber(const char* text) {
    while (*text && !std::isdigit(static_cast<unsigned char>(*text))) {
        ++text;
    }
    int number = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        number = number * 10 + (*text++ - '0');
    }
    return uint16_t(number);
}

void CopyText(char (&to)[128], const char* from) {
    const size_t length = strnlen(from, sizeof(to) - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

void CopyReportedToBase(OSVersionInfo& info) {
    info.baseMajor = info.major;
    info.baseMinor = info.minor;
    info.baseBuild = info.build;
    info.basePlatform = info.platform;
    std::memcpy(info.baseServicePackText, info.servicePackText, sizeof(info.servicePackText));
    info.baseServicePackMajor = info.servicePackMajor;
    info.baseServicePackMinor = info.servicePackMinor;
}

void NtRefinements(ISystemFacts& facts, OSVersionInfo& info) {
    if (info.baseMajor == 4 && info.baseServicePackMajor == 6 &&
        facts.KeyExists(std::string(kCurrentVersion) + "\\Hotfix\\Q246009")) {
        info.servicePackMinor = info.baseServicePackMinor = 1;
    }
    std::string text;
    if (info.baseMajor == 5 && info.baseMinor != 0 && info.baseServicePackMajor == 1 &&
        ReadText(facts, kCurrentVersion, "SubVersionNumber", text) && EqualNoCase(text, "a")) {
        info.servicePackMinor = info.baseServicePackMinor = 1;
    }
    if (ReadText(facts, kCurrentVersion, "CurrentType", text)) {
        if (EqualNoCase(text, "Uniprocessor Free")) {
            info.suiteFlags |= kOsSuiteUniprocessorFree;
        } else if (EqualNoCase(text, "Uniprocessor Checked")) {
            info.suiteFlags |= kOsSuiteUniprocessorChecked;
        } else if (EqualNoCase(text, "Multiprocessor Free")) {
            info.suiteFlags |= kOsSuiteMultiprocessorFree;
        } else if (EqualNoCase(text, "Multiprocessor Checked")) {
            info.suiteFlags |= kOsSuiteMultiprocessorChecked;
        }
    }
}

uint32_t PlatformCode(uint32_t platformId) {
    switch (platformId) {
        case kVerPlatformWin32s:
        case kVerPlatformWin32Windows:
            return 2;
        case kVerPlatformWin32Nt:
            return 3;
        case kVerPlatformWin32Ce:
            return 4;
        default:
            return 0;
    }
}

// The version predicates, all on the underlying group.
bool Is95(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor == 0 && v.baseBuild == 950;
}
bool Is95SP1(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseBuild > 950 && v.baseBuild <= 1080;
}
bool Is95OSR2(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor < 10 && v.baseBuild > 1080;
}
bool Is98(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor == 10 && v.baseBuild == 1998;
}
bool Is98SP1(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor == 10 && v.baseBuild > 1998 &&
           v.baseBuild < 2183;
}
bool Is98SE(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor == 10 && v.baseBuild >= 2183;
}
bool IsMe(const OSVersionInfo& v) {
    return v.basePlatform == 2 && v.baseMajor == 4 && v.baseMinor == 90;
}
bool IsNT4OrEarlier(const OSVersionInfo& v) {
    return v.basePlatform == 3 && v.baseMajor <= 4;
}
bool Is2000(const OSVersionInfo& v) {
    return v.basePlatform == 3 && v.baseMajor == 5 && v.baseMinor == 0;
}
bool IsXPFamily(const OSVersionInfo& v) {
    return v.basePlatform == 3 && v.baseMajor == 5 && v.baseMinor != 0;
}
bool IsXPDesktop(const OSVersionInfo& v) {
    return IsXPFamily(v) && ((v.suiteFlags & kOsSuitePersonal) || v.productType == 0);
}

std::string NamePart(const OSVersionInfo& v) {
    const uint32_t suite = v.suiteFlags;
    std::string name;
    switch (v.basePlatform) {
        case 0:
            return "DOS";
        case 1:
            return "Windows (Win32s)";
        case 2:
            if (Is95(v)) {
                return "Windows 95";
            }
            if (Is95SP1(v)) {
                return "Windows 95 SP1";
            }
            if (Is95OSR2(v)) {
                return "Windows 95 OSR2";
            }
            if (Is98(v)) {
                return "Windows 98";
            }
            if (Is98SP1(v)) {
                return "Windows 98 SP1";
            }
            if (Is98SE(v)) {
                return "Windows 98 Second Edition";
            }
            if (IsMe(v)) {
                return "Windows Millenium Edition";
            }
            return "Windows ??";
        case 4:
            return "Windows CE";
        case 3:
            break;
        default:
            return "";
    }
    if (IsNT4OrEarlier(v)) {
        name = "Windows NT";
        if (v.productType == 0) {
            name += " (Workstation)";
        } else if (v.productType == 1) {
            name += " (Server)";
        } else if (v.productType == 2 && (suite & kOsSuitePrimaryDomainController)) {
            name += " (Primary Domain Controller)";
        } else if (v.productType == 2 && (suite & kOsSuiteBackupDomainController)) {
            name += " (Backup Domain Controller)";
        }
        if (suite & kOsSuiteDatacenter) {
            name += ", (Datacenter)";
        } else if (suite & kOsSuiteEnterprise) {
            name += ", (Enterprise)";
        }
    } else if (Is2000(v)) {
        name = "Windows 2000";
        if (v.productType == 0) {
            name += " (Professional)";
        } else if (v.productType == 1) {
            name += " (Server)";
        } else if (v.productType == 2) {
            name += " (Domain Controller)";
        }
        if (suite & kOsSuiteDatacenter) {
            name += ", (Datacenter)";
        } else if (suite & kOsSuiteEnterprise) {
            name += ", (Advanced Server)";
        }
    } else if (IsXPFamily(v)) {
        if (suite & kOsSuitePersonal) {
            name = "Windows XP (Personal)";
        } else if (v.productType == 0) {
            name = "Windows XP (Professional)";
        } else if (v.productType == 1) {
            name = "Windows Server 2003";
        } else if (v.productType == 2) {
            name = "Windows Server 2003 (Domain Controller)";
        }
        if (suite & kOsSuiteDatacenter) {
            name += ", (Datacenter Edition)";
        } else if (suite & kOsSuiteEnterprise) {
            name += ", (Enterprise Edition)";
        } else if (suite & kOsSuiteWebEdition) {
            name += ", (Web Edition)";
        } else if (v.productType == 1) {
            name += ", (Standard Edition)";
        }
    }
    if (suite & kOsSuiteUniprocessorFree) {
        name += ", (Uniprocessor Free)";
    } else if (suite & kOsSuiteUniprocessorChecked) {
        name += ", (Uniprocessor Checked)";
    } else if (suite & kOsSuiteMultiprocessorFree) {
        name += ", (Multiprocessor Free)";
    } else if (suite & kOsSuiteMultiprocessorChecked) {
        name += ", (Multiprocessor Checked)";
    }
    return name;
}

}  // namespace

bool GetOSVersion(ISystemFacts& facts, OSVersionInfo& info) {
    if (!facts.HasKernel32()) {
        return false;
    }
    if (!facts.HasGetVersionEx()) {
        const uint32_t version = facts.GetPlainVersion();
        info.major = info.baseMajor = version & 0xFF;
        info.minor = info.baseMinor = (version >> 8) & 0xFF;
        info.build = info.baseBuild = 0;
        info.platform = info.basePlatform = 3;
        info.productType = 0;
        uint32_t type = 0;
        std::vector<uint8_t> data;
        if (facts.QueryValue("Software\\Microsoft\\Windows NT\\CurrentVersion", "CSDVersion", type,
                             data)) {
            if (type == kRegDword && data.size() >= 2) {
                info.servicePackMajor = info.baseServicePackMajor = data[1];
            } else if (type == kRegSz) {
                data.push_back(0);
                info.servicePackMajor = info.baseServicePackMajor =
                    ServicePackNumber(reinterpret_cast<const char*>(data.data()));
            }
        }
        return true;
    }

    SystemVersionInfo system;
    std::string productType;
    if (facts.GetVersionExtended(system)) {
        info.major = system.majorVersion;
        info.minor = system.minorVersion;
        info.build = system.buildNumber & 0xFFFF;
        CopyText(info.servicePackText, system.csdVersion);
        info.servicePackMajor = system.servicePackMajor;
        info.servicePackMinor = system.servicePackMinor;
        if (system.suiteMask & kVerSuiteEnterprise) {
            info.suiteFlags |= kOsSuiteEnterprise;
        }
        if (system.suiteMask & kVerSuiteDatacenter) {
            info.suiteFlags |= kOsSuiteDatacenter;
        }
        if (system.suiteMask & kVerSuitePersonal) {
            info.suiteFlags |= kOsSuitePersonal;
        }
        if (system.suiteMask & kVerSuiteBlade) {
            info.suiteFlags |= kOsSuiteWebEdition;
        }
        if (system.productType == kVerNtWorkstation) {
            info.productType = 0;
        } else if (system.productType == kVerNtDomainController) {
            info.productType = 2;
        } else if (system.productType == kVerNtServer) {
            info.productType = 1;
        }
        if (ReadText(facts, kProductOptions, "ProductType", productType)) {
            if (EqualNoCase(productType, "LANMANNT")) {
                info.suiteFlags |= kOsSuitePrimaryDomainController;
            } else if (EqualNoCase(productType, "LANSECNT")) {
                info.suiteFlags |= kOsSuiteBackupDomainController;
            }
        }
        info.platform = PlatformCode(system.platformId);
        CopyReportedToBase(info);
        NtRefinements(facts, info);
        return true;
    }

    system = SystemVersionInfo();
    if (!facts.GetVersionBasic(system)) {
        return false;
    }
    info.major = system.majorVersion;
    info.minor = system.minorVersion;
    info.build = system.buildNumber & 0xFFFF;
    CopyText(info.servicePackText, system.csdVersion);
    switch (system.platformId) {
        case kVerPlatformWin32Windows: {
            info.platform = 2;
            info.productType = 0;
            CopyReportedToBase(info);
            uint16_t servicePack = info.servicePackMajor;
            if (Is95SP1(info)) {
                servicePack = 1;
            } else if (Is95OSR2(info)) {
                servicePack = 2;
            } else if (Is98SP1(info)) {
                servicePack = 1;
            }
            info.servicePackMajor = servicePack;
            break;
        }
        case kVerPlatformWin32Nt:
            info.platform = 3;
            info.servicePackMajor = ServicePackNumber(info.servicePackText);
            if (ReadText(facts, kProductOptions, "ProductType", productType)) {
                if (EqualNoCase(productType, "WinNT")) {
                    info.productType = 0;
                } else if (EqualNoCase(productType, "SERVERNT")) {
                    info.productType = 1;
                } else if (EqualNoCase(productType, "LANMANNT")) {
                    info.productType = 2;
                    info.suiteFlags |= kOsSuitePrimaryDomainController;
                } else if (EqualNoCase(productType, "LANSECNT")) {
                    info.productType = 2;
                    info.suiteFlags |= kOsSuiteBackupDomainController;
                }
            }
            {
                uint32_t type = 0;
                std::vector<uint8_t> data;
                if (facts.QueryValue(kProductOptions, "ProductSuite", type, data) &&
                    type == kRegMultiSz) {
                    std::string entry;
                    for (uint8_t c : data) {
                        if (c != 0) {
                            entry += char(c);
                            continue;
                        }
                        if (EqualNoCase(entry, "Enterprise")) {
                            info.suiteFlags |= kOsSuiteEnterprise;
                        } else if (EqualNoCase(entry, "Personal")) {
                            info.suiteFlags |= kOsSuitePersonal;
                        }
                        entry.clear();
                    }
                }
            }
            break;
        case kVerPlatformWin32Ce:
            info.platform = 4;
            info.productType = 0;
            break;
        case kVerPlatformWin32s:
            info.platform = 2;
            info.basePlatform = 1;
            info.baseMajor = 3;
            info.baseMinor = 10;
            info.baseBuild = 0;
            info.baseServicePackText[0] = '\0';
            return true;
        default:
            break;
    }
    CopyReportedToBase(info);
    if (info.platform == 3) {
        NtRefinements(facts, info);
    }
    return true;
}

std::string GetOSDescription(ISystemFacts& facts) {
    OSVersionInfo info;
    if (!GetOSVersion(facts, info)) {
        return "Failed in call to GetOSVersion";
    }
    std::string description = NamePart(info);
    char text[64];
    std::snprintf(text, sizeof(text), " v%u.", unsigned(info.major));
    description += text;
    if (info.minor % 10 == 0) {
        std::snprintf(text, sizeof(text), "%01u", unsigned(info.minor / 10));
    } else {
        std::snprintf(text, sizeof(text), info.minor < 10 ? "%01u" : "%02u", unsigned(info.minor));
    }
    description += text;
    if (info.build != 0) {
        std::snprintf(text, sizeof(text), " Build:%u", unsigned(info.build));
        description += text;
    }
    const unsigned major = info.servicePackMajor;
    const unsigned minor = info.servicePackMinor;
    if (major != 0 && minor == 0) {
        std::snprintf(text, sizeof(text), " Service Pack:%u", major);
        description += text;
    } else if (major != 0 && minor != 0) {
        if (IsNT4OrEarlier(info) && major == 6 && minor == 1) {
            description += " Service Pack: 6a";
        } else if (IsXPDesktop(info) && major == 1 && minor == 1) {
            description += " Service Pack: 1a";
        } else {
            std::snprintf(text, sizeof(text), " Service Pack:%u.%u", major, minor);
            description += text;
        }
    } else if (major == 0 && minor != 0) {
        std::snprintf(text, sizeof(text), " Service Pack:0.%u", minor);
        description += text;
    }
    return description;
}
