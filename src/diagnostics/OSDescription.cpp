// GetOSDescription: the one-line name of the operating system, read from tables of product
// names, editions, build kinds and service-pack forms.
#include <cstdio>
#include <string>

#include "diagnostics/OSVersion.h"

namespace {

// A text that belongs to a family of versions, for one product type (-1: any) when every flag of
// `suite` is set.
struct NameRule {
    // The test on the base version that selects this row's family.
    bool (*family)(const OSVersionInfo&);
    // The product type this row requires (0, 1 or 2, as in OSVersionInfo), or -1 for any.
    int productType;
    // Every bit set here must also be set in the version's suite flags; 0 requires none.
    uint32_t suite;
    const char* text;
};

// A row applies only when all three tests pass. For example, NT 4 with product type 2 but neither
// domain-controller flag skips both controller rows and falls through to the general "Windows NT"
// row, so in each table the specific rows must stay above the general ones.
bool Matches(const NameRule& rule, const OSVersionInfo& v) {
    return rule.family(v) && (rule.productType < 0 || rule.productType == int(v.productType)) &&
           (v.suiteFlags & rule.suite) == rule.suite;
}

// The product name: the first row that matches.
const NameRule kProductNames[] = {
    {IsDos, -1, 0, "DOS"},
    {IsWin32s, -1, 0, "Windows (Win32s)"},
    {Is95, -1, 0, "Windows 95"},
    {Is95SP1, -1, 0, "Windows 95 SP1"},
    {Is95OSR2, -1, 0, "Windows 95 OSR2"},
    {Is98, -1, 0, "Windows 98"},
    {Is98SP1, -1, 0, "Windows 98 SP1"},
    {Is98SE, -1, 0, "Windows 98 Second Edition"},
    {IsMe, -1, 0, "Windows Millenium Edition"},
    {Is9x, -1, 0, "Windows ??"},
    {IsCe, -1, 0, "Windows CE"},
    {IsNT4OrEarlier, 0, 0, "Windows NT (Workstation)"},
    {IsNT4OrEarlier, 1, 0, "Windows NT (Server)"},
    {IsNT4OrEarlier, 2, kOsSuitePrimaryDomainController, "Windows NT (Primary Domain Controller)"},
    {IsNT4OrEarlier, 2, kOsSuiteBackupDomainController, "Windows NT (Backup Domain Controller)"},
    {IsNT4OrEarlier, -1, 0, "Windows NT"},
    {Is2000, 0, 0, "Windows 2000 (Professional)"},
    {Is2000, 1, 0, "Windows 2000 (Server)"},
    {Is2000, 2, 0, "Windows 2000 (Domain Controller)"},
    {Is2000, -1, 0, "Windows 2000"},
    {IsXPFamily, -1, kOsSuitePersonal, "Windows XP (Personal)"},
    {IsXPFamily, 0, 0, "Windows XP (Professional)"},
    {IsXPFamily, 1, 0, "Windows Server 2003"},
    {IsXPFamily, 2, 0, "Windows Server 2003 (Domain Controller)"},
};

// The edition: the first row that matches adds its text.
const NameRule kEditions[] = {
    {IsNT4OrEarlier, -1, kOsSuiteDatacenter, ", (Datacenter)"},
    {IsNT4OrEarlier, -1, kOsSuiteEnterprise, ", (Enterprise)"},
    {Is2000, -1, kOsSuiteDatacenter, ", (Datacenter)"},
    {Is2000, -1, kOsSuiteEnterprise, ", (Advanced Server)"},
    {IsXPFamily, -1, kOsSuiteDatacenter, ", (Datacenter Edition)"},
    {IsXPFamily, -1, kOsSuiteEnterprise, ", (Enterprise Edition)"},
    {IsXPFamily, -1, kOsSuiteWebEdition, ", (Web Edition)"},
    {IsXPFamily, 1, 0, ", (Standard Edition)"},
};

// The kind of NT build: the first row that matches adds its text.
const NameRule kBuildKinds[] = {
    {IsNt, -1, kOsSuiteUniprocessorFree, ", (Uniprocessor Free)"},
    {IsNt, -1, kOsSuiteUniprocessorChecked, ", (Uniprocessor Checked)"},
    {IsNt, -1, kOsSuiteMultiprocessorFree, ", (Multiprocessor Free)"},
    {IsNt, -1, kOsSuiteMultiprocessorChecked, ", (Multiprocessor Checked)"},
};

// Returns "" when no row matches, so a missing edition or build kind adds nothing to the name.
template <size_t N>
const char* FirstMatch(const NameRule (&rules)[N], const OSVersionInfo& v) {
    for (const NameRule& rule : rules) {
        if (Matches(rule, v)) {
            return rule.text;
        }
    }
    return "";
}

// Example: XP with product type 0 and the uniprocessor-free flag gives "Windows XP (Professional)"
// + "" + ", (Uniprocessor Free)". With the personal flag, the "(Personal)" row comes first and
// wins for any product type.
std::string NamePart(const OSVersionInfo& v) {
    return std::string(FirstMatch(kProductNames, v)) + FirstMatch(kEditions, v) +
           FirstMatch(kBuildKinds, v);
}

// The service pack's own forms, where a letter names the minor version.
const struct {
    bool (*family)(const OSVersionInfo&);
    unsigned major, minor;
    const char* text;
} kLetteredServicePacks[] = {
    {IsNT4OrEarlier, 6, 1, " Service Pack: 6a"},
    {IsXPDesktop, 1, 1, " Service Pack: 1a"},
};

// Four cases: only a major number gives " Service Pack:2"; only a minor number gives " Service
// Pack:0.1"; neither gives ""; both use a lettered form when its family and numbers match (NT 4
// with 6.1 gives " Service Pack: 6a"), else " Service Pack:6.2".
std::string ServicePackPart(const OSVersionInfo& info) {
    const unsigned major = info.servicePackMajor;
    const unsigned minor = info.servicePackMinor;
    char text[64];
    if (major != 0 && minor == 0) {
        std::snprintf(text, sizeof(text), " Service Pack:%u", major);
        return text;
    }
    if (major == 0 && minor != 0) {
        std::snprintf(text, sizeof(text), " Service Pack:0.%u", minor);
        return text;
    }
    if (major == 0) {
        return "";
    }
    for (const auto& row : kLetteredServicePacks) {
        if (row.family(info) && row.major == major && row.minor == minor) {
            return row.text;
        }
    }
    std::snprintf(text, sizeof(text), " Service Pack:%u.%u", major, minor);
    return text;
}

}  // namespace

std::string GetOSDescription(ISystemFacts& facts) {
    OSVersionInfo info;
    if (!GetOSVersion(facts, info)) {
        // The failure text takes the place of the description, so callers always get a printable
        // line.
        return "Failed in call to GetOSVersion";
    }
    std::string description = NamePart(info);
    char text[64];
    std::snprintf(text, sizeof(text), " v%u.", unsigned(info.major));
    description += text;
    // A minor that is a multiple of 10 is divided by 10, so 4.10 prints "v4.1", 4.90 "v4.9" and
    // 5.0 "v5.0"; any other minor prints as it is, so 5.1 prints "v5.1" and 4.3 "v4.3".
    if (info.minor % 10 == 0) {
        std::snprintf(text, sizeof(text), "%01u", unsigned(info.minor / 10));
    } else {
        std::snprintf(text, sizeof(text), info.minor < 10 ? "%01u" : "%02u", unsigned(info.minor));
    }
    description += text;
    // A build of 0, as set when only the plain version is available, is left out.
    if (info.build != 0) {
        std::snprintf(text, sizeof(text), " Build:%u", unsigned(info.build));
        description += text;
    }
    description += ServicePackPart(info);
    return description;
}
