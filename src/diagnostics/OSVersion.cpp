// GetOSVersion: which Windows, edition and service pack this is, from the version calls and the
// machine's registry.
#include "diagnostics/OSVersion.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Registry.h"
#include "core/SystemFacts.h"

namespace {

// Under this key, "ProductType" and "ProductSuite" give the product type and the suite flags.
const char kProductOptions[] = "System\\CurrentControlSet\\Control\\ProductOptions";
// Under this key are the hotfix key, "SubVersionNumber" and "CurrentType" that NtRefinements
// reads.
const char kCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Unequal lengths fail at once; otherwise each byte is compared through toupper.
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
    // The text stops at the first zero byte; data without a terminator is taken whole.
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
    // Skips any prefix up to the first digit: "Service Pack 3" gives 3.
    while (*text && !std::isdigit(static_cast<unsigned char>(*text))) {
        ++text;
    }
    int number = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        number = number * 10 + (*text++ - '0');
    }
    return uint16_t(number);
}

// Copies at most 127 characters and always terminates, so a longer text is cut.
void CopyText(char (&to)[128], const char* from) {
    const size_t length = strnlen(from, sizeof(to) - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

// The family tests in OSVersion.h read only the base fields, so this must run after the reported
// fields are set and before any family test or NtRefinements.
void CopyReportedToBase(OSVersionInfo& info) {
    info.baseMajor = info.major;
    info.baseMinor = info.minor;
    info.baseBuild = info.build;
    info.basePlatform = info.platform;
    std::memcpy(info.baseServicePackText, info.servicePackText, sizeof(info.servicePackText));
    info.baseServicePackMajor = info.servicePackMajor;
    info.baseServicePackMinor = info.servicePackMinor;
}

// Registry texts and the flags or product types they stand for; compared ignoring case.
struct TextFlag {
    const char* text;
    uint32_t flag;
};

const TextFlag kCurrentTypes[] = {
    {"Uniprocessor Free", kOsSuiteUniprocessorFree},
    {"Uniprocessor Checked", kOsSuiteUniprocessorChecked},
    {"Multiprocessor Free", kOsSuiteMultiprocessorFree},
    {"Multiprocessor Checked", kOsSuiteMultiprocessorChecked},
};

const TextFlag kProductSuites[] = {
    {"Enterprise", kOsSuiteEnterprise},
    {"Personal", kOsSuitePersonal},
};

// The suite bits of the extended call and the flags they set.
const struct {
    uint16_t mask;
    uint32_t flag;
} kSuiteMasks[] = {
    {kVerSuiteEnterprise, kOsSuiteEnterprise},
    {kVerSuiteDatacenter, kOsSuiteDatacenter},
    {kVerSuitePersonal, kOsSuitePersonal},
    {kVerSuiteBlade, kOsSuiteWebEdition},
};

// "ProductType" under ProductOptions: the product type and the domain controller's kind.
struct ProductTypeText {
    const char* text;
    uint8_t productType;
    uint32_t suite;
};

const ProductTypeText kProductTypes[] = {
    {"WinNT", 0, 0},
    {"SERVERNT", 1, 0},
    {"LANMANNT", 2, kOsSuitePrimaryDomainController},
    {"LANSECNT", 2, kOsSuiteBackupDomainController},
};

// Unknown text gives 0, so OR-ing the result adds no flag.
template <size_t N>
uint32_t FlagOf(const TextFlag (&table)[N], const std::string& text) {
    for (const TextFlag& row : table) {
        if (EqualNoCase(text, row.text)) {
            return row.flag;
        }
    }
    return 0;
}

const ProductTypeText* ProductTypeOf(const std::string& text) {
    for (const ProductTypeText& row : kProductTypes) {
        if (EqualNoCase(text, row.text)) {
            return &row;
        }
    }
    return nullptr;
}

// On NT 4 SP6 with the hotfix key present, or on the XP family at SP1 with SubVersionNumber "a",
// the minor service pack is set to 1 in both reported and base fields; the description then shows
// "6a" or "1a". CurrentType adds the build-kind flag.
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
        info.suiteFlags |= FlagOf(kCurrentTypes, text);
    }
}

// Maps to the codes listed in OSVersion.h; Win32s also gives 2 here, and an unknown platform gives
// 0.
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

// Without GetVersionExA: the plain version and the registry's service pack.
void ReadPlainVersion(ISystemFacts& facts, OSVersionInfo& info) {
    // The low byte is the major version and the next byte the minor: a value ending in 0x0105
    // gives 5.1. This path always assumes the NT family (platform 3) and build 0.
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
        // For a DWORD, the second byte is the major service pack (bytes 00 03 give 3); a text gets
        // a terminator pushed first so ServicePackNumber stops inside the data.
        if (type == kRegDword && data.size() >= 2) {
            info.servicePackMajor = info.baseServicePackMajor = data[1];
        } else if (type == kRegSz) {
            data.push_back(0);
            info.servicePackMajor = info.baseServicePackMajor =
                ServicePackNumber(reinterpret_cast<const char*>(data.data()));
        }
    }
}

void ReadExtendedVersion(ISystemFacts& facts, const SystemVersionInfo& system,
                         OSVersionInfo& info) {
    info.major = system.majorVersion;
    info.minor = system.minorVersion;
    // Only the low 16 bits of the build number are kept.
    info.build = system.buildNumber & 0xFFFF;
    CopyText(info.servicePackText, system.csdVersion);
    info.servicePackMajor = system.servicePackMajor;
    info.servicePackMinor = system.servicePackMinor;
    // Each suite bit reported by the call adds its own flag, so several editions can be set at
    // once.
    for (const auto& row : kSuiteMasks) {
        if (system.suiteMask & row.mask) {
            info.suiteFlags |= row.flag;
        }
    }
    // An unknown product type code leaves productType as it was (0 on a fresh `info`).
    if (system.productType == kVerNtWorkstation) {
        info.productType = 0;
    } else if (system.productType == kVerNtDomainController) {
        info.productType = 2;
    } else if (system.productType == kVerNtServer) {
        info.productType = 1;
    }
    std::string productType;
    // Here the registry only adds the domain controller's kind; the product type itself comes from
    // the call.
    if (ReadText(facts, kProductOptions, "ProductType", productType)) {
        if (const ProductTypeText* row = ProductTypeOf(productType)) {
            info.suiteFlags |= row->suite;
        }
    }
    info.platform = PlatformCode(system.platformId);
    // Base fields are copied before NtRefinements, which tests them.
    CopyReportedToBase(info);
    NtRefinements(facts, info);
}

// Product type and suites from ProductOptions, for the basic call on NT.
void ReadProductOptions(ISystemFacts& facts, OSVersionInfo& info) {
    // Used when only the basic call works: the registry supplies the product type as well as the
    // controller flag.
    std::string productType;
    if (ReadText(facts, kProductOptions, "ProductType", productType)) {
        if (const ProductTypeText* row = ProductTypeOf(productType)) {
            info.productType = row->productType;
            info.suiteFlags |= row->suite;
        }
    }
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!facts.QueryValue(kProductOptions, "ProductSuite", type, data) || type != kRegMultiSz) {
        return;
    }
    std::string entry;
    // The multi-string is split at zero bytes; trailing bytes with no zero after them are ignored,
    // and empty entries add no flag.
    for (uint8_t c : data) {
        if (c != 0) {
            entry += char(c);
            continue;
        }
        info.suiteFlags |= FlagOf(kProductSuites, entry);
        entry.clear();
    }
}

bool ReadBasicVersion(ISystemFacts& facts, OSVersionInfo& info) {
    SystemVersionInfo system;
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
            // Base fields are copied first so that Is95SP1, Is95OSR2 and Is98SP1 can see the
            // build; e.g. 4.0 build 1111 counts as OSR2 and gives service pack 2. The copy after
            // the switch then stores this derived number in the base as well.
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
            // The number comes from the service-pack text, e.g. "Service Pack 6" gives 6.
            info.servicePackMajor = ServicePackNumber(info.servicePackText);
            ReadProductOptions(facts, info);
            break;
        case kVerPlatformWin32Ce:
            info.platform = 4;
            info.productType = 0;
            break;
        // Win32s returns before the shared copy: the reported fields keep what the call gave,
        // while the base is fixed at platform 1, version 3.10, build 0, so the family tests see
        // Win32s.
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

}  // namespace

// Tries, in order, the extended call, then the basic one; without GetVersionEx only the plain
// version is read, and without kernel32 nothing is. Suite flags are only OR-ed in, so a reused
// `info` keeps its earlier flags.
bool GetOSVersion(ISystemFacts& facts, OSVersionInfo& info) {
    if (!facts.HasKernel32()) {
        return false;
    }
    if (!facts.HasGetVersionEx()) {
        ReadPlainVersion(facts, info);
        return true;
    }
    SystemVersionInfo system;
    if (facts.GetVersionExtended(system)) {
        ReadExtendedVersion(facts, system, info);
        return true;
    }
    return ReadBasicVersion(facts, info);
}
