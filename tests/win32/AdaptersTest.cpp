// The registry, DPAPI, code page, version resource, system facts, file and connection adapters
// against the real calls under Wine.
// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <doctest/doctest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/CodePage.h"
#include "core/FileSystem.h"
#include "core/Registry.h"
#include "diagnostics/ModuleVersion.h"
#include "diagnostics/OSVersion.h"
#include "engine/Zimbler.h"
#include "plugin/resource.h"
#include "protocol/RequestEncoding.h"
#include "support/TempDir.h"
#include "win32/Win32CodePage.h"
#include "win32/Win32ConnectionSystem.h"
#include "win32/Win32CredentialProtection.h"
#include "win32/Win32ModuleSource.h"
#include "win32/Win32Registry.h"
#include "win32/Win32SystemFacts.h"

namespace {

// Test key path, removed from HKEY_CURRENT_USER at the end of the registry test so each run starts
// without it.
const char* const kTestKey = "Software\\Harkvale\\Adapter Test";

// Copies the characters as raw bytes with no terminating zero, so a byte comparison sees exactly
// the text.
std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// True when the needle's bytes occur together anywhere in the haystack; an empty needle always
// counts as found.
bool Contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

}  // namespace

TEST_CASE("registry: values keep their type and size, and deleted values are gone") {
    CWin32Registry registry;
    RegistryKeyHandle key = nullptr;
    REQUIRE(registry.CreateKey(kTestKey, &key) == kErrorSuccess);
    REQUIRE(key != nullptr);

    // Stored as a binary value and later compared byte for byte with memcmp, padding included, so
    // the struct travels through the registry unchanged.
    DirEntry entry = {1, "C:\\MUSIC\\"};
    const uint32_t port = 8080;
    // The size 10 is the nine characters plus the terminating zero, which the stored value is
    // expected to keep.
    CHECK(registry.SetValue(key, "proxyserver", kRegSz, "proxy.lan", 10) == kErrorSuccess);
    CHECK(registry.SetValue(key, "proxyport", kRegDword, &port, 4) == kErrorSuccess);
    CHECK(registry.SetValue(key, "includedir0", kRegBinary, &entry, sizeof(entry)) ==
          kErrorSuccess);
    CHECK(registry.CloseKey(key) == kErrorSuccess);

    REQUIRE(registry.OpenKey(kTestKey, &key) == kErrorSuccess);
    // clang-format off
    struct Expected {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
    } expected[] = {
        {"proxyserver", kRegSz,     std::vector<uint8_t>({'p', 'r', 'o', 'x', 'y', '.', 'l', 'a', 'n', 0})},
        {"proxyport",   kRegDword,  std::vector<uint8_t>({0x90, 0x1f, 0, 0})},
        {"includedir0", kRegBinary, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&entry), reinterpret_cast<uint8_t*>(&entry) + sizeof(entry))},
    };
    // clang-format on
    for (const Expected& value : expected) {
        CAPTURE(value.name);
        // The buffer starts as 300 bytes of 0xcc, and the size tells QueryValue how much room
        // there is. Resizing to the size it returns keeps only the bytes it wrote.
        std::vector<uint8_t> data(300, 0xcc);
        uint32_t type = 0;
        uint32_t size = static_cast<uint32_t>(data.size());
        CHECK(registry.QueryValue(key, value.name, &type, data.data(), &size) == kErrorSuccess);
        CHECK(type == value.type);
        data.resize(size);
        CHECK(data == value.data);
    }

    // A buffer too small: the error and the size needed, as the key object relies on.
    char small[4];
    uint32_t type = 0;
    uint32_t size = sizeof(small);
    // A 4-byte buffer cannot hold the 10-byte string, so the call must fail with more-data and
    // report the full 10 bytes needed, including the terminator.
    CHECK(registry.QueryValue(key, "proxyserver", &type, small, &size) == kErrorMoreData);
    CHECK(size == 10);

    // The engine's key object over the real registry.
    CRegKey settings(&registry);
    // The key object reports success as 1 and failure as 0 rather than an error code; the error
    // itself is read through GetLastError.
    REQUIRE(settings.Open(kTestKey) == 1);
    std::string text;
    uint32_t number = 0;
    DirEntry read = {};
    CHECK(settings.ReadString("proxyserver", text, 200) == 1);
    CHECK(text == "proxy.lan");
    CHECK(settings.ReadDword("proxyport", number) == 1);
    CHECK(number == 8080);
    CHECK(settings.ReadBinary("includedir0", &read, sizeof(read)) == 1);
    CHECK(std::memcmp(&read, &entry, sizeof(entry)) == 0);

    CHECK(registry.DeleteValue(key, "proxyport") == kErrorSuccess);
    size = 4;
    CHECK(registry.QueryValue(key, "proxyport", &type, &number, &size) == kErrorFileNotFound);
    // After the value is deleted, the key object returns 0 and keeps the registry's not-found code
    // for GetLastError.
    CHECK(settings.ReadDword("proxyport", number) == 0);
    CHECK(settings.GetLastError() == kErrorFileNotFound);
    CHECK(registry.CloseKey(key) == kErrorSuccess);

    // Seeded with a non-null value so the check below proves that a failed OpenKey clears the
    // handle.
    RegistryKeyHandle missing = reinterpret_cast<RegistryKeyHandle>(1);
    CHECK(registry.OpenKey("Software\\Harkvale\\No Such Key", &missing) == kErrorFileNotFound);
    CHECK(missing == nullptr);
    RegDeleteKeyA(HKEY_CURRENT_USER, kTestKey);
}

TEST_CASE("credentials: sealed for this user, never in the clear, opened again whole") {
    CWin32CredentialProtection protection;
    const std::string digest = "5ebe2294ecd0e0f08eab7690d2a6ee69";
    std::vector<uint8_t> sealed;
    // The sealed form must be longer than the input and must not contain the input text anywhere.
    REQUIRE(protection.Protect(Bytes(digest), sealed));
    CHECK(sealed.size() > digest.size());
    CHECK_FALSE(Contains(sealed, digest));

    std::vector<uint8_t> opened;
    REQUIRE(protection.Unprotect(sealed, opened));
    CHECK(opened == Bytes(digest));

    // Damaged bytes are refused, not turned into some other secret.
    std::vector<uint8_t> damaged = sealed;
    // Flipping bits near the end of the sealed bytes must make Unprotect fail rather than return
    // altered plaintext.
    damaged[damaged.size() - 5] ^= 0x55;
    std::vector<uint8_t> garbage;
    CHECK_FALSE(protection.Unprotect(damaged, garbage));
    // Plain bytes that were never sealed are also refused.
    CHECK_FALSE(protection.Unprotect(Bytes(digest), garbage));

    std::vector<uint8_t> emptySealed;
    // An empty secret still seals and opens back to an empty result.
    REQUIRE(protection.Protect({}, emptySealed));
    REQUIRE(protection.Unprotect(emptySealed, opened));
    CHECK(opened.empty());
}

TEST_CASE("code page: the system's ANSI text becomes UTF-16 and then the wire form") {
    CWin32CodePage codePage;
    // The expectations below hold only for the 1252 code page Wine uses here.
    CHECK(GetACP() == 1252);
    CHECK(codePage.ToUtf16("Mot\xf6rfolk") == u"Mot\u00f6rfolk");
    // In 1252 the bytes 0x80 and 0x9f stand for the euro sign and Y with diaeresis, not control
    // characters.
    CHECK(codePage.ToUtf16("\x80\x9f") == u"\u20ac\u0178");
    CHECK(codePage.ToUtf16("").empty());
    // And back, as refused plays are read again; what 1252 cannot spell becomes '?'.
    CHECK(codePage.FromUtf16(u"Mot\u00f6rfolk \u20ac\u4e2d") == "Mot\xf6rfolk \x80?");
    CHECK(codePage.FromUtf16(u"").empty());

    // The encoder uses a process-wide code page, so it is set only for this one call and then
    // cleared so later tests are unaffected.
    SetAnsiCodePage(&codePage);
    std::string wire = EncodeField("Mot\xf6rfolk \x80");
    SetAnsiCodePage(nullptr);
    // Traced through: 0xf6 becomes U+00F6, which is UTF-8 c3 b6; the space becomes %20; 0x80
    // becomes U+20AC, which is UTF-8 e2 82 ac.
    CHECK(wire == "Mot%c3%b6rfolk%20%e2%82%ac");
}

namespace {

// Shared by both subcases so the program and the DLL are held to the same resource contents.
void CheckVersionResource(HMODULE module) {
    CWin32ModuleSource source;
    std::string path;
    REQUIRE(source.GetModulePath(module, path));
    CHECK(path.size() > 4);

    CModuleVersion version(&source);
    version.Init(module);
    CHECK(version.GetModulePath() == path);
    // The text matches the fixed block: fileVersionMS 0x00010001 gives 1.1 and fileVersionLS
    // 0x00090000 gives 9, hence 1.1.9.
    CHECK(version.GetFileVersion() == "1.1.9");
    CHECK(version.GetPrivateBuild() == "624");
    CHECK(version.GetTranslation() == 0x04b00409u);
    const FixedFileInfo& fixed = version.GetFixedInfo();
    CHECK(fixed.signature == 0xfeef04bdu);
    CHECK(fixed.fileVersionMS == 0x00010001u);
    CHECK(fixed.fileVersionLS == 0x00090000u);
    CHECK(fixed.productVersionMS == 0x00010001u);
    CHECK(fixed.productVersionLS == 0x00090000u);
    // The private-build flag agrees with the PrivateBuild string "624" checked above.
    CHECK((fixed.fileFlags & VS_FF_PRIVATEBUILD) != 0);

    std::vector<uint8_t> resource;
    REQUIRE(source.GetVersionResource(module, resource));
    struct {
        const char* name;
        const char* text;
    } strings[] = {
        {"Comments", "https://www.harkvale.com/"},
        {"CompanyName", "Harkvale"},
        {"FileDescription", "WMP_Harkvale"},
        {"InternalName", "WMP_Harkvale"},
        {"OriginalFilename", "wmp_harkvale.dll"},
        {"ProductName", "Harkvale For Windows Media Player 9/10"},
        {"ProductVersion", "1.1.9 Beta 3"},
        {"LegalTrademarks", ""},
        {"SpecialBuild", ""},
    };
    // Each name is looked up in the 040904b0 string block; two entries are expected to be present
    // but empty.
    for (const auto& entry : strings) {
        CAPTURE(entry.name);
        std::vector<uint8_t> value;
        bool isText = false;
        CHECK(CModuleVersion::QueryValue(
            resource, std::string("\\StringFileInfo\\040904b0\\") + entry.name, value, isText));
        CHECK(std::string(value.begin(), value.end()) == entry.text);
    }

    char text[100] = {};
    // LoadStringA returns the number of characters copied, so a result above zero means the string
    // resource was found.
    CHECK(LoadStringA(module, IDS_PLUGIN_NAME, text, sizeof(text)) > 0);
    CHECK(std::string(text) == "Harkvale WMP Plugin");
    CHECK(LoadStringA(module, IDS_PLUGIN_DESCRIPTION, text, sizeof(text)) > 0);
    CHECK(std::string(text) == "Harkvale for Windows Media Player");
}

}  // namespace

TEST_CASE("module version: the version block and strings of the resources just built") {
    // doctest runs the test case once for each subcase, so the executable and the DLL are checked
    // in separate passes.
    SUBCASE("compiled into this test program") {
        CheckVersionResource(GetModuleHandleA(nullptr));
    }
    SUBCASE("in the plug-in DLL, when the build names it") {
        const char* dll = std::getenv("ZIMBLER_PLUGIN_DLL");
        // When the variable is unset or empty, this subcase passes without any checks.
        if (dll && *dll) {
            HMODULE plugin = LoadLibraryA(dll);
            REQUIRE(plugin != nullptr);
            CheckVersionResource(plugin);
            FreeLibrary(plugin);
        }
    }
}

TEST_CASE("system facts: Wine's version and registry give a one-line description") {
    CWin32SystemFacts facts;
    CHECK(facts.HasKernel32());
    CHECK(facts.HasGetVersionEx());

    SystemVersionInfo extended;
    REQUIRE(facts.GetVersionExtended(extended));
    CHECK(extended.majorVersion >= 5);
    CHECK(extended.platformId == kVerPlatformWin32Nt);
    SystemVersionInfo basic;
    REQUIRE(facts.GetVersionBasic(basic));
    // Both version calls must report the same major version and build number.
    CHECK(basic.majorVersion == extended.majorVersion);
    CHECK(basic.buildNumber == extended.buildNumber);
    // The low byte of the plain version value holds the major version.
    CHECK((facts.GetPlainVersion() & 0xff) == extended.majorVersion);

    CHECK(facts.KeyExists("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"));
    // A path below a key that exists must still report as missing.
    CHECK_FALSE(facts.KeyExists("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q1"));
    uint32_t type = 0;
    std::vector<uint8_t> data;
    REQUIRE(facts.QueryValue("System\\CurrentControlSet\\Control\\ProductOptions", "ProductType",
                             type, data));
    CHECK(type == kRegSz);
    // Read as a C string, which relies on the stored value ending with its zero terminator.
    CHECK(std::string(reinterpret_cast<const char*>(data.data())) == "WinNT");
    CHECK_FALSE(facts.QueryValue("System\\CurrentControlSet\\Control\\ProductOptions",
                                 "NoSuchValue", type, data));

    // The user's own folder for the plug-in's files when its installed folder is not writable.
    std::string appData;
    REQUIRE(facts.GetLocalAppDataFolder(appData));
    MESSAGE("local application data under Wine: ", appData);
    CHECK(appData.size() > 3);
    // The folder is expected in drive-letter form without a trailing backslash, so appending a
    // backslash and a name yields exactly one separator.
    CHECK(appData[1] == ':');
    CHECK(appData.back() != '\\');
    const std::string folder = appData + "\\Harkvale Adapter Test";
    // Removes anything left from an earlier run, so the first CreateFolder really creates the
    // folder.
    RemoveDirectoryA(folder.c_str());
    CHECK(PlatformFileSystem().CreateFolder(folder));
    // A folder that already exists counts as success.
    CHECK(PlatformFileSystem().CreateFolder(folder));  // already there
    CHECK((GetFileAttributesA(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0);
    // Missing parent folders are not created, so this call must fail.
    CHECK_FALSE(PlatformFileSystem().CreateFolder(folder + "\\no such parent\\child"));
    CHECK(RemoveDirectoryA(folder.c_str()));

    std::string description = GetOSDescription(facts);
    MESSAGE("OS description under Wine: ", description);
    // The description must carry the major version in the form " v<major>." on a single line, with
    // no failure text.
    CHECK(description.find(" v" + std::to_string(extended.majorVersion) + ".") !=
          std::string::npos);
    CHECK(description.find('\n') == std::string::npos);
    CHECK(description.find("Failed") == std::string::npos);
}

TEST_CASE("file system: a folder and files named in letters the ANSI code page lacks") {
    // Cyrillic and Chinese: Wine's code page 1252 has neither, so an ANSI call would name
    // another folder.
    const std::string name =
        "\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5 \xE6\x95\xB0\xE6\x8D\xAE";
    const std::wstring wideName = L"\u0414\u0430\u043d\u043d\u044b\u0435 \u6570\u636e";
    CTempDir scratch;
    const std::string base = scratch.Path();
    // The temporary path must be pure ASCII so that widening it character by character gives the
    // same path as a wide string.
    REQUIRE(std::all_of(base.begin(), base.end(), [](char c) { return (c & 0x80) == 0; }));
    const std::wstring wideFolder = std::wstring(base.begin(), base.end()) + L"\\" + wideName;
    const std::string folder = base + "\\" + name;
    IFileSystem& files = PlatformFileSystem();

    REQUIRE(files.CreateFolder(folder));
    // Checked through the wide API, so a pass shows the UTF-8 name reached the file system as the
    // real Unicode name and not as ANSI substitutes.
    const DWORD attributes = GetFileAttributesW(wideFolder.c_str());
    CHECK((attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)));
    const std::string written = folder + "\\" + name + ".tmp";
    {
        // The inner scope destroys the file object, closing the file, before its existence and
        // size are checked.
        std::unique_ptr<IFile> file = files.Open(written, FileMode::Create);
        REQUIRE(file);
        CHECK(file->Write("abc", 3));
    }
    CHECK(files.Exists(written));
    CHECK(files.Size(written) == 3);
    const std::string replaced = folder + "\\harkvale.99.cache";
    // Replace moves the written file onto the new name, after which the source name must no longer
    // exist.
    CHECK(files.Replace(written, replaced));
    CHECK_FALSE(files.Exists(written));
    const std::string moved = folder + "\\" + name + ".txt";
    CHECK(files.Move(replaced, moved));
    CHECK(GetFileAttributesW((wideFolder + L"\\" + wideName + L".txt").c_str()) !=
          INVALID_FILE_ATTRIBUTES);
    {
        // Append mode writes after the existing three bytes, so reading back gives "abcd".
        std::unique_ptr<IFile> file = files.Open(moved, FileMode::Append);
        REQUIRE(file);
        CHECK(file->Write("d", 1));
    }
    {
        std::unique_ptr<IFile> file = files.Open(moved, FileMode::Read);
        REQUIRE(file);
        char bytes[8] = {};
        // Read returns the number of bytes read, which bounds the string built from the 8-byte
        // buffer.
        CHECK(std::string(bytes, file->Read(bytes, sizeof(bytes))) == "abcd");
    }
    CHECK(files.Delete(moved));
    CHECK_FALSE(files.Exists(moved));
    // Removing the folder succeeds only if every file created above has been deleted.
    CHECK(RemoveDirectoryW(wideFolder.c_str()));
}

TEST_CASE("connection: no dial-up connections, a LAN, and this host's address") {
    CWin32ConnectionSystem system;
    RasConnEntry entry = {};
    entry.dwSize = sizeof(RasConnEntry);
    uint32_t size = sizeof(entry);
    // Seeded with 99 so the check proves EnumConnections writes the count; the returned code is
    // only logged, not checked.
    uint32_t count = 99;
    uint32_t result = system.EnumConnections(&entry, size, count);
    MESSAGE("RasEnumConnectionsA: ", result, ", connections ", count);
    CHECK(count == 0);

    uint32_t flags = 0;
    // A nonzero result means connected, and bit 0x02 marks a LAN connection.
    CHECK(system.GetConnectedState(flags) != 0);
    CHECK((flags & 0x02) != 0);  // INTERNET_CONNECTION_LAN

    // The plug-in relies on its host having started the socket library; this test is the host.
    WSADATA data;
    // The socket library must be started before host name calls, and WSACleanup below pairs with
    // it.
    REQUIRE(WSAStartup(MAKEWORD(2, 2), &data) == 0);
    char name[100] = {};
    CHECK(system.GetHostName(name, sizeof(name)) == 0);
    CHECK(std::strlen(name) > 0);
    uint8_t address[4] = {};
    CHECK(system.FirstHostAddress(name, address) == HostLookup::Found);
    CHECK(address[0] != 0);
    // The .invalid name is reserved and never resolves, so the lookup must report a failure.
    CHECK(system.FirstHostAddress("no-such-host.invalid", address) == HostLookup::Failed);
    WSACleanup();
}

TEST_CASE("files: a read-only file is made writable, and can be removed then") {
    char temp[MAX_PATH];
    REQUIRE(GetTempPathA(MAX_PATH, temp) > 0);
    const std::string path = std::string(temp) + "harkvale read-only test.cache";
    // Clears the read-only attribute before deleting any file left from an earlier run, because a
    // read-only file cannot be deleted.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
    // The returned file object is a temporary, destroyed at the end of this statement, so the file
    // is closed before its attributes are changed.
    REQUIRE(PlatformFileSystem().Open(path, FileMode::Create) != nullptr);
    REQUIRE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
    // Delete does not clear the read-only attribute, so it must fail until MakeWritable has run.
    CHECK_FALSE(PlatformFileSystem().Delete(path));
    CHECK(PlatformFileSystem().MakeWritable(path));
    CHECK(PlatformFileSystem().MakeWritable(path));  // writable already
    CHECK(PlatformFileSystem().Delete(path));
    // Once the file is gone, MakeWritable reports failure.
    CHECK_FALSE(PlatformFileSystem().MakeWritable(path));  // not there
}
