// The one-line description of the operating system, for machines described by hand.
#include <doctest/doctest.h>

#include <cstring>

#include "diagnostics/OSVersion.h"
#include "support/FakeSystemFacts.h"

namespace {

// The rows place CurrentType and SubVersionNumber under this key, and the Hotfix\Q246009 key
// beneath it marks the NT 4 hotfix.
const char kCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The ProductType text here decides workstation, server or domain controller when the version call
// gives no product type. The ProductSuite list here gives editions to the basic call.
const char kProductOptions[] = "System\\CurrentControlSet\\Control\\ProductOptions";

// One machine as the version calls and the registry would show it, with the exact description it
// must produce; name only labels the row in failure output.
struct Machine {
    const char* name;
    // Rows with false leave the numeric service pack, suite mask and product type at 0, so their
    // descriptions rest on csdVersion and the registry texts.
    bool extended;  // false: only the basic version call works
    // platformId picks the family, and 7, which matches no family constant, gives just DOS. A
    // minor version ending in 0 loses that zero, so 10 shows as 4.1, 90 as 4.9 and 20 as 4.2,
    // while 51 stays 6.51 and 0 stays 0. A build of 0 drops the Build part. The 98 Second Edition
    // row carries high bits above its build, 0x04000000 | 2222, yet prints only 2222.
    uint32_t platformId, major, minor, build;
    // The text is copied by strcpy into csdVersion. On 9x its letter picks the release together
    // with the version and build. On 4.0, " A " gives 95 SP1 and "B" gives OSR2. On 4.10, " A "
    // gives Second Edition at build 2222 but 98 SP1 at build 2000. On NT the basic-call rows take
    // the service pack number from this text.
    const char* servicePackText;
    // A nonzero minor is printed after a dot, so 3 and 2 give Service Pack:3.2 and 0 and 3 give
    // Service Pack:0.3. With both zero and an empty text, no service pack part appears. When the
    // Datacenter and Enterprise bits are both set, only Datacenter is named.
    uint16_t servicePackMajor, servicePackMinor, suiteMask;
    // On NT 4 a domain controller is told primary or backup only by the ProductType text, LanmanNT
    // or LANSECNT. With neither text it gets no parenthesis at all, and from 5.0 on it is plainly
    // Domain Controller. Server 2003 servers print no product part, yet a comma still comes before
    // their edition.
    uint8_t productType;
    // When present, this text is printed last among the parentheses, as (Uniprocessor Checked)
    // after (Enterprise).
    const char* currentType;       // "CurrentType", or null
    const char* productTypeValue;  // "ProductType", or null
    // The key's presence turns NT 4 with service pack 6 from Service Pack:6 into Service Pack: 6a,
    // with a space before the number.
    bool hotfixQ246009;
    // The XP Home row with "a" prints Service Pack: 1a, while the 2000 Professional row with the
    // same letter prints only Service Pack:4.
    const char* subVersion;  // "SubVersionNumber", or null
    // Rows whose version matches no known name begin with a space, as " v6.0 Build:6000". In
    // "Windows ?\? v4.5" the escaped question mark keeps the two question marks from starting a
    // trigraph.
    const char* expected;
};

// clang-format off
const Machine kMachines[] = {
    {"XP Professional SP2",                                 true,  kVerPlatformWin32Nt,      5, 1,  2600,              "Service Pack 2",  2, 0, 0,                                         kVerNtWorkstation,      "Uniprocessor Free",      "WinNT",    false, nullptr,
     "Windows XP (Professional), (Uniprocessor Free) v5.1 Build:2600 Service Pack:2"},
    {"98 Second Edition",                                   false, kVerPlatformWin32Windows, 4, 10, 0x04000000 | 2222, " A ",             0, 0, 0,                                         0,                      nullptr,                  nullptr,    false, nullptr,
     "Windows 98 Second Edition v4.1 Build:2222"},
    {"NT 4 Workstation SP6a",                               true,  kVerPlatformWin32Nt,      4, 0,  1381,              "Service Pack 6",  6, 0, 0,                                         kVerNtWorkstation,      nullptr,                  "WinNT",    true,  nullptr,
     "Windows NT (Workstation) v4.0 Build:1381 Service Pack: 6a"},
    {"NT 4 SP6a, basic call only",                          false, kVerPlatformWin32Nt,      4, 0,  1381,              "Service Pack 6",  0, 0, 0,                                         0,                      nullptr,                  "WinNT",    true,  nullptr,
     "Windows NT (Workstation) v4.0 Build:1381 Service Pack: 6a"},
    {"NT 4 backup domain controller, basic call only",      false, kVerPlatformWin32Nt,      4, 0,  1381,              "Service Pack 3",  0, 0, 0,                                         0,                      "Multiprocessor Checked", "LANSECNT", false, nullptr,
     "Windows NT (Backup Domain Controller), (Multiprocessor Checked) v4.0 Build:1381 Service Pack:3"},
    {"2000 Advanced Server",                                true,  kVerPlatformWin32Nt,      5, 0,  2195,              "",                0, 0, kVerSuiteEnterprise,                       kVerNtServer,           nullptr,                  "ServerNT", false, nullptr,
     "Windows 2000 (Server), (Advanced Server) v5.0 Build:2195"},
    {"Server 2003 Web Edition",                             true,  kVerPlatformWin32Nt,      5, 2,  3790,              "",                0, 0, kVerSuiteBlade,                            kVerNtServer,           nullptr,                  nullptr,    false, nullptr,
     "Windows Server 2003, (Web Edition) v5.2 Build:3790"},
    {"Server 2003 domain controller",                       true,  kVerPlatformWin32Nt,      5, 2,  3790,              "Service Pack 1",  1, 0, 0,                                         kVerNtDomainController, nullptr,                  "LanmanNT", false, nullptr,
     "Windows Server 2003 (Domain Controller) v5.2 Build:3790 Service Pack:1"},
    {"XP Home SP1a",                                        true,  kVerPlatformWin32Nt,      5, 1,  2600,              "Service Pack 1a", 1, 0, kVerSuitePersonal,                         kVerNtWorkstation,      nullptr,                  nullptr,    false, "a",
     "Windows XP (Personal) v5.1 Build:2600 Service Pack: 1a"},
    {"Vista: no name part",                                 true,  kVerPlatformWin32Nt,      6, 0,  6000,              "",                0, 0, 0,                                         kVerNtWorkstation,      nullptr,                  nullptr,    false, nullptr,
     " v6.0 Build:6000"},
    {"a two-digit minor version",                           true,  kVerPlatformWin32Nt,      6, 51, 0,                 "",                0, 3, 0,                                         kVerNtWorkstation,      nullptr,                  nullptr,    false, nullptr,
     " v6.51 Service Pack:0.3"},
    {"95 OSR2",                                             false, kVerPlatformWin32Windows, 4, 0,  1111,              "B",               0, 0, 0,                                         0,                      nullptr,                  nullptr,    false, nullptr,
     "Windows 95 OSR2 v4.0 Build:1111 Service Pack:2"},
    {"Millennium",                                          false, kVerPlatformWin32Windows, 4, 90, 3000,              "",                0, 0, 0,                                         0,                      nullptr,                  nullptr,    false, nullptr,
     "Windows Millenium Edition v4.9 Build:3000"},
    {"Win32s",                                              false, kVerPlatformWin32s,       3, 10, 0,                 "",                0, 0, 0,                                         0,                      nullptr,                  nullptr,    false, nullptr,
     "Windows (Win32s) v3.1"},
    {"CE",                                                  false, kVerPlatformWin32Ce,      4, 20, 1,                 "",                0, 0, 0,                                         0,                      nullptr,                  nullptr,    false, nullptr,
     "Windows CE v4.2 Build:1"},
    {"DOS: a platform the calls do not name",               true,  7,                        5, 0,  0,                 "",                0, 0, 0,                                         kVerNtWorkstation,      nullptr,                  nullptr,    false, nullptr,
     "DOS v5.0"},
    {"95",                                                  false, kVerPlatformWin32Windows, 4, 0,  950,               "",                0, 0, 0,                                         0,                      nullptr,                  nullptr,    false, nullptr,
     "Windows 95 v4.0 Build:950"},
    {"95 SP1, letter A",                                    false, kVerPlatformWin32Windows, 4, 0,  1000,              " A ",             0, 0, 0,                                         0,                      nullptr,                  nullptr,    false, nullptr,
     "Windows 95 SP1 v4.0 Build:1000 Service Pack:1"},
    {"95 OSR2.5, letter C",                                 false, kVerPlatformWin32Windows, 4, 3,  1214,              " C",              0, 0, 0,                                         0,                      nullptr,                  nullptr,    false, nullptr,
     "Windows 95 OSR2 v4.3 Build:1214 Service Pack:2"},
    {"98",                                                  false, kVerPlatformWin32Windows, 4, 10, 1998,              "",                0, 0, 0,                                         0,                      nullptr,                  nullptr,    false, nullptr,
     "Windows 98 v4.1 Build:1998"},
    {"98 SP1, letter A",                                    false, kVerPlatformWin32Windows, 4, 10, 2000,              " A ",             0, 0, 0,                                         0,                      nullptr,                  nullptr,    false, nullptr,
     "Windows 98 SP1 v4.1 Build:2000 Service Pack:1"},
    {"9x of an unknown kind",                               false, kVerPlatformWin32Windows, 4, 50, 3000,              "",                0, 0, 0,                                         0,                      nullptr,                  nullptr,    false, nullptr,
     "Windows ?\? v4.5 Build:3000"},
    {"NT 4 Server, Enterprise",                             true,  kVerPlatformWin32Nt,      4, 0,  1381,              "Service Pack 5",  5, 0, kVerSuiteEnterprise,                       kVerNtServer,           "Uniprocessor Checked",   "ServerNT", false, nullptr,
     "Windows NT (Server), (Enterprise), (Uniprocessor Checked) v4.0 Build:1381 Service Pack:5"},
    {"NT 4 primary domain controller, Datacenter",          true,  kVerPlatformWin32Nt,      4, 0,  1381,              "",                0, 0, kVerSuiteDatacenter,                       kVerNtDomainController, "Multiprocessor Free",    "LanmanNT", false, nullptr,
     "Windows NT (Primary Domain Controller), (Datacenter), (Multiprocessor Free) v4.0 Build:1381"},
    {"NT 4 domain controller of neither kind",              true,  kVerPlatformWin32Nt,      4, 0,  1381,              "",                0, 0, 0,                                         kVerNtDomainController, nullptr,                  nullptr,    false, nullptr,
     "Windows NT v4.0 Build:1381"},
    {"NT 4 SP6 without the hotfix",                         true,  kVerPlatformWin32Nt,      4, 0,  1381,              "Service Pack 6",  6, 0, 0,                                         kVerNtWorkstation,      nullptr,                  nullptr,    false, nullptr,
     "Windows NT (Workstation) v4.0 Build:1381 Service Pack:6"},
    {"2000 Professional SP4",                               true,  kVerPlatformWin32Nt,      5, 0,  2195,              "Service Pack 4",  4, 0, 0,                                         kVerNtWorkstation,      nullptr,                  nullptr,    false, "a",
     "Windows 2000 (Professional) v5.0 Build:2195 Service Pack:4"},
    {"2000 Datacenter domain controller",                   true,  kVerPlatformWin32Nt,      5, 0,  2195,              "",                0, 0, kVerSuiteDatacenter | kVerSuiteEnterprise, kVerNtDomainController, nullptr,                  nullptr,    false, nullptr,
     "Windows 2000 (Domain Controller), (Datacenter) v5.0 Build:2195"},
    {"Server 2003 Standard Edition",                        true,  kVerPlatformWin32Nt,      5, 2,  3790,              "",                0, 0, 0,                                         kVerNtServer,           nullptr,                  nullptr,    false, nullptr,
     "Windows Server 2003, (Standard Edition) v5.2 Build:3790"},
    {"Server 2003 Enterprise Edition SP1a: the plain form", true,  kVerPlatformWin32Nt,      5, 2,  3790,              "Service Pack 1",  1, 0, kVerSuiteEnterprise,                       kVerNtServer,           nullptr,                  nullptr,    false, "A",
     "Windows Server 2003, (Enterprise Edition) v5.2 Build:3790 Service Pack:1.1"},
    {"Server 2003 Datacenter Edition",                      true,  kVerPlatformWin32Nt,      5, 2,  3790,              "",                0, 0, kVerSuiteDatacenter,                       kVerNtServer,           nullptr,                  nullptr,    false, nullptr,
     "Windows Server 2003, (Datacenter Edition) v5.2 Build:3790"},
    {"XP Professional, service pack 3.2",                   true,  kVerPlatformWin32Nt,      5, 1,  2600,              "",                3, 2, 0,                                         kVerNtWorkstation,      nullptr,                  nullptr,    false, nullptr,
     "Windows XP (Professional) v5.1 Build:2600 Service Pack:3.2"},
};
// clang-format on

}  // namespace

TEST_CASE("the operating system is described word for word") {
    for (const Machine& m : kMachines) {
        CAPTURE(std::string(m.name));
        // A fresh facts object per row keeps registry values and keys from one machine out of the
        // next.
        CFakeSystemFacts facts;
        facts.m_extended = m.extended;
        facts.m_version.platformId = m.platformId;
        facts.m_version.majorVersion = m.major;
        facts.m_version.minorVersion = m.minor;
        facts.m_version.buildNumber = m.build;
        // strcpy needs every row's servicePackText to be non-null and to fit csdVersion, which is
        // why the rows use empty strings rather than null.
        std::strcpy(facts.m_version.csdVersion, m.servicePackText);
        facts.m_version.servicePackMajor = m.servicePackMajor;
        facts.m_version.servicePackMinor = m.servicePackMinor;
        facts.m_version.suiteMask = m.suiteMask;
        facts.m_version.productType = m.productType;
        // A value is set only when a row gives one, so a null field means the value is absent
        // rather than empty.
        if (m.currentType) {
            facts.SetText(kCurrentVersion, "CurrentType", m.currentType);
        }
        if (m.productTypeValue) {
            facts.SetText(kProductOptions, "ProductType", m.productTypeValue);
        }
        if (m.hotfixQ246009) {
            // The hotfix is recognised by the key alone, so it goes into m_keys with no value
            // under it.
            facts.m_keys.insert(std::string(kCurrentVersion) + "\\Hotfix\\Q246009");
        }
        if (m.subVersion) {
            facts.SetText(kCurrentVersion, "SubVersionNumber", m.subVersion);
        }
        // The description is compared whole, so spaces, commas and parentheses must all match.
        CHECK(GetOSDescription(facts) == m.expected);
    }
}

// With the basic call there is no suite mask, so the editions come from the ProductSuite
// multi-string under ProductOptions.
TEST_CASE("NT editions from the product suite list of the basic call") {
    CFakeSystemFacts facts;
    facts.m_extended = false;
    facts.m_version.platformId = kVerPlatformWin32Nt;
    facts.m_version.majorVersion = 5;
    facts.m_version.buildNumber = 2195;
    facts.SetText(kProductOptions, "ProductType", "ServerNT");
    // The literal adds its own final NUL, so sizeof covers both entries plus the double NUL that
    // ends a multi-string list.
    const char suites[] = "Terminal Server\0enterprise\0";
    facts.m_values[{kProductOptions, "ProductSuite"}] = {
        kRegMultiSz, std::vector<uint8_t>(suites, suites + sizeof(suites))};
    // The lower-case "enterprise" entry still counts as Enterprise, giving Advanced Server for a
    // 5.0 server, and Terminal Server adds nothing to the text.
    CHECK(GetOSDescription(facts) == "Windows 2000 (Server), (Advanced Server) v5.0 Build:2195");

    // The "Personal" entry makes a workstation the home edition.
    facts.m_version.minorVersion = 1;
    facts.m_version.buildNumber = 2600;
    // Version 5.1 and WinNT turn the same facts into an XP workstation.
    facts.SetText(kProductOptions, "ProductType", "WinNT");
    const char personal[] = "Personal\0";
    // Assigning the map entry replaces the earlier list, so only Personal remains.
    facts.m_values[{kProductOptions, "ProductSuite"}] = {
        kRegMultiSz, std::vector<uint8_t>(personal, personal + sizeof(personal))};
    CHECK(GetOSDescription(facts) == "Windows XP (Personal) v5.1 Build:2600");
}

TEST_CASE("without GetVersionExA the plain version and the registry's service pack are used") {
    CFakeSystemFacts facts;
    // Without GetVersionExA there is no build number or product type, and the result has no Build
    // part.
    facts.m_hasGetVersionEx = false;
    // The low byte is taken as the major version and the next byte as the minor.
    facts.m_plainVersion = 0x05650004;  // 4.0, high word ignored
    facts.m_values[{"Software\\Microsoft\\Windows NT\\CurrentVersion", "CSDVersion"}] = {
        kRegDword, {0x00, 0x03, 0x00, 0x00}};
    CHECK(GetOSDescription(facts) == "Windows NT (Workstation) v4.0 Service Pack:3");

    // Given as text instead, the same value yields its number, Service Pack:5.
    facts.SetText("Software\\Microsoft\\Windows NT\\CurrentVersion", "CSDVersion",
                  "Service Pack 5");
    CHECK(GetOSDescription(facts) == "Windows NT (Workstation) v4.0 Service Pack:5");
}

TEST_CASE("when no version can be had the description says so") {
    CFakeSystemFacts facts;
    facts.m_extended = false;
    // With both version calls failing, the fixed failure text is returned rather than an empty
    // description.
    facts.m_basic = false;
    CHECK(GetOSDescription(facts) == "Failed in call to GetOSVersion");
    facts.m_basic = true;
    // Even with the basic call working, kernel32 must be found or the result is the same failure
    // text.
    facts.m_hasKernel32 = false;
    CHECK(GetOSDescription(facts) == "Failed in call to GetOSVersion");
}
