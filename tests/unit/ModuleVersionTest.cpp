// The version reader on version resources that windres compiled from unit/fixtures/version.rc.
#include <doctest/doctest.h>

#include "diagnostics/ModuleVersion.h"
#include "support/FixtureModule.h"

namespace {

// The tests rely only on this handle being non-null. A null handle with none stored before reads
// nothing.
ModuleHandle const kModule = reinterpret_cast<ModuleHandle>(0x10000000);

}  // namespace

TEST_CASE("the version reader takes the strings of the table named by the first translation") {
    // The argument chooses which compiled resource the fixture hands back; 7, used further down,
    // names one it does not have.
    CFixtureModule module(1);
    CModuleVersion version(&module);
    version.Init(kModule);
    // The decoy table comes first in the resource; only the translation's table counts.
    CHECK(version.GetTranslation() == 0x04b00409);
    CHECK(version.GetFileVersion() == "1.1.9");
    CHECK(version.GetPrivateBuild() == "57");
    CHECK(version.GetModulePath() == "C:\\Program Files\\Harkvale\\wmp_zimbler.dll");
    const FixedFileInfo& fixed = version.GetFixedInfo();
    CHECK(fixed.signature == 0xFEEF04BD);
    // The high and low halves carry the version parts: 0x00010001 gives 1.1 and 0x00090000 gives
    // 9.0, matching the 1.1.9 string.
    CHECK(fixed.fileVersionMS == 0x00010001);
    CHECK(fixed.fileVersionLS == 0x00090000);
    CHECK(fixed.fileOS == 0x40004);
    CHECK(fixed.fileType == 2);
}

TEST_CASE("a resource without a private build still gives its file version") {
    CFixtureModule module(2);
    CModuleVersion version(&module);
    version.Init(kModule);
    CHECK(version.GetTranslation() == 0x04e40809);
    CHECK(version.GetFileVersion() == "2.0.1.3");
    // An absent PrivateBuild comes back empty while the other values are still read.
    CHECK(version.GetPrivateBuild() == "");
    CHECK(version.GetFixedInfo().fileVersionMS == 0x00020000);
}

TEST_CASE("without a module, a path or a resource nothing is read") {
    CFixtureModule module(1);
    CModuleVersion version(&module);
    version.Init(nullptr);
    // m_reads counts the fixture's resource reads, and no handle has been given yet.
    CHECK(module.m_reads == 0);

    module.m_pathWorks = false;
    version.Init(kModule);
    // When the module path cannot be had, Init stops before reading the resource and leaves the
    // path empty.
    CHECK(module.m_reads == 0);
    CHECK(version.GetModulePath() == "");

    CFixtureModule missing(7);
    CModuleVersion empty(&missing);
    empty.Init(kModule);
    // Here the path is found but the resource is not, so the path is set while the version strings
    // stay empty and the translation stays 0.
    CHECK(empty.GetModulePath() != "");
    CHECK(empty.GetFileVersion() == "");
    CHECK(empty.GetTranslation() == 0);

    // A handle given once is kept: a later Init without one reads it again.
    module.m_pathWorks = true;
    version.Init(nullptr);
    // With the path working again, the stored handle reaches the first resource once more.
    CHECK(version.GetFileVersion() == "1.1.9");
}

TEST_CASE("sub-block names match without regard to case; unknown names and torn bytes fail") {
    std::vector<uint8_t> resource =
        FindResourceData(kVersionResourceFile, sizeof(kVersionResourceFile), 16, 1);
    std::vector<uint8_t> value;
    bool isText = false;
    // QueryValue works on raw resource bytes. An all-lower-case path still finds the table and the
    // key, and isText reports a string value.
    REQUIRE(CModuleVersion::QueryValue(resource, "\\stringfileinfo\\040904B0\\companyname", value,
                                       isText));
    CHECK(isText);
    CHECK(std::string(value.begin(), value.end()) == "Harkvale");
    CHECK_FALSE(CModuleVersion::QueryValue(resource, "\\StringFileInfo\\040904b0\\Comments", value,
                                           isText));
    // Each cut ends inside the data, and every cut must make the query fail rather than read past
    // the vector's end.
    for (size_t cut : {size_t(0), size_t(5), size_t(40), resource.size() / 2}) {
        std::vector<uint8_t> torn(resource.begin(), resource.begin() + cut);
        CHECK_FALSE(CModuleVersion::QueryValue(torn, "\\StringFileInfo\\040904b0\\FileVersion",
                                               value, isText));
    }
}
