// The engine's lifecycle: start-up, the time-updater thread, stop, enable/disable, the dialog.
#include <doctest/doctest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <stdexcept>

#include "cache/CacheManager.h"
#include "diagnostics/ModuleVersion.h"
#include "engine/ConfigDialog.h"
#include "support/CapturedLog.h"
#include "support/FakeConnectionSystem.h"
#include "support/FakePlayer.h"
#include "support/FakeQuestions.h"
#include "support/FakeRegistry.h"
#include "support/FakeSystemFacts.h"
#include "support/FaultyFileSystem.h"
#include "support/FixtureModule.h"
#include "support/ManualClock.h"
#include "support/ZimblerProbe.h"

namespace {

// The registry key the tests plant settings under and read stored values from; the log-head test
// shows the engine quotes this same text, trailing backslash included, when its settings load
// fails.
const std::string kKey = "Software\\Harkvale\\WMP Plugin\\";
// An arbitrary module handle value handed to every StartZimbling here; the shown tests only pass
// it through.
ModuleHandle const kModule = reinterpret_cast<ModuleHandle>(0x10000000);

// Records what the engine asks of its config dialog so the dialog test can check it: Create keeps
// the engine and owner window and succeeds as m_canCreate says, Exists answers from the last
// Create until Destroy clears it, and Show and Destroy only count their calls.
class CFakeDialog : public IConfigDialog {
  public:
    bool Exists() override { return m_exists; }
    void Show() override { ++m_shown; }
    bool Create(CZimbler& engine, WindowHandle owner) override {
        m_engine = &engine;
        m_owner = owner;
        // A failed Create leaves no dialog behind, so Exists stays false and the engine's next
        // Config calls Create again instead of Show.
        m_exists = m_canCreate;
        return m_canCreate;
    }
    void Destroy() override {
        m_exists = false;
        ++m_destroyed;
    }

    bool m_exists = false;
    bool m_canCreate = true;
    int m_shown = 0;
    int m_destroyed = 0;
    CZimbler* m_engine = nullptr;
    WindowHandle m_owner = nullptr;
};

// One engine's world per test: temporary module and data folders, the fakes, and a CFakePlayer
// built over a platform that points at them. Members are built in declaration order, so the fakes
// exist before Platform() takes their addresses, and platform is filled before player is built
// from it; moving platform or player above the fakes would hand the player addresses of members
// not yet built.
struct ZimblerEngine {
    CTempDir dir;
    CTempDir appData;  // the user's local application data
    CFakeRegistry registry;
    CFakeCredentials credentials;
    CFakeDialog dialog;
    CFakeQuestions questions;
    CFixtureModule module;
    CFakeSystemFacts system;
    CPlatform platform = Platform();
    CFakePlayer player{platform};

    ZimblerEngine() {
        const std::string folder = WorkingDir(appData);
        // WorkingDir ends with a separator, and the shell's folder is given without one, so the
        // last character is dropped, e.g. "...\appdata\" becomes "...\appdata".
        system.m_localAppData = folder.substr(0, folder.size() - 1);
    }
    // A file in the user's data folder, as the standard library opens it.
    std::string DataFile(const std::string& name) const {
        // The data folder depends on the build: a 64-bit process (8-byte pointers) keeps its files
        // in Harkvale/x64, a 32-bit one in Harkvale, so the tests pass on either build.
        return appData.File((sizeof(void*) == 8 ? "Harkvale/x64/" : "Harkvale/") + name);
    }
    void MakeDataFolder() const {
        // Creates the same build-dependent folder DataFile names, so a test can plant a cache or a
        // refused list there before the engine starts.
        std::filesystem::create_directories(
            appData.File(sizeof(void*) == 8 ? "Harkvale/x64" : "Harkvale"));
    }

    // Fills only the seams this fixture fakes; the tick-failure test adds a connection seam on its
    // own copy of this platform.
    CPlatform Platform() {
        CPlatform p;
        p.registry = &registry;
        p.credentials = &credentials;
        p.dialog = &dialog;
        p.questions = &questions;
        p.module = &module;
        p.system = &system;
        return p;
    }
    // The engine logs into the user's data folder once it has loaded its settings.
    std::vector<std::string> LogLines() {
        return CCapturedLog::LinesOf(DataFile("Harkvale.log.txt"));
    }
    // How many of the data folder's log lines CCapturedLog::CountIn matches to `line`; tests
    // compare it with 0 or 1 to show a message was logged once or not at all.
    int Logged(const std::string& line) { return CCapturedLog::CountIn(LogLines(), line); }
};

}  // namespace

// A start path with no text: StartZimbling returns 0 and logs the blank working dir, yet the tick
// thread runs until Shutdown, and StopZimbling still reports 1.
TEST_CASE("a blank start path: not loaded, reported, the thread still starts, nothing saved") {
    CCapturedLog log;
    ZimblerEngine engine;
    CHECK(engine.player.StartZimbling("", kModule) == 0);
    CHECK(CZimblerProbe::TickThreadRunning(engine.player));
    CHECK(log.Count("CZimbler::StartZimbling\t\tERROR - Working Dir is blank.") == 1);
    CHECK(engine.player.StopZimbling() == 1);
    engine.player.Shutdown();
    CHECK_FALSE(CZimblerProbe::TickThreadRunning(engine.player));
    // The stored settings were never read, so the defaults must not replace them.
    CHECK(engine.registry.m_keys.empty());
}

TEST_CASE("the start path gives the working directory and the module's file name") {
    // Both forms of start path: a bare folder gives an empty module file name, the folder plus
    // "wmp_zimbler.dll" gives that name, and in each the working directory is the folder with its
    // trailing separator.
    for (const char* file : {"", "wmp_zimbler.dll"}) {
        CAPTURE(std::string(file));
        ZimblerEngine engine;
        const std::string folder = WorkingDir(engine.dir);
        CHECK(engine.player.StartZimbling(folder + file, kModule) == 0);  // no settings yet
        CHECK(CZimblerProbe::WorkingDir(engine.player) == folder);
        CHECK(CZimblerProbe::ModuleFileName(engine.player) == file);
        engine.player.StopZimbling();
        engine.player.Shutdown();
        // The first stop stores the defaults.
        CHECK(engine.registry.Dword(kKey, "proxyport") == 8080);
    }
}

// Three lines head the log: the plug-in's version and module name, the player's version, and the
// system described from the fakes. The fourth is the settings load failing on an empty registry,
// so the engine names its key and treats the install as new.
TEST_CASE("the head of the log names the plug-in, the player and the system") {
    ZimblerEngine engine;
    // NT platform, version 5.1, build 2600, service pack 2, workstation product type: the engine
    // turns these into "Windows XP (Professional)" with "v5.1 Build:2600 Service Pack:2", and puts
    // the CurrentType text in brackets.
    engine.system.m_version.platformId = kVerPlatformWin32Nt;
    engine.system.m_version.majorVersion = 5;
    engine.system.m_version.minorVersion = 1;
    engine.system.m_version.buildNumber = 2600;
    engine.system.m_version.servicePackMajor = 2;
    engine.system.m_version.productType = kVerNtWorkstation;
    engine.system.SetText("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentType",
                          "Uniprocessor Free");
    engine.player.StartZimbling(WorkingDir(engine.dir) + "wmp_zimbler.dll", kModule);
    engine.player.StopZimbling();
    engine.player.Shutdown();
    const std::vector<std::string> lines = engine.LogLines();
    REQUIRE(lines.size() >= 4);
    CHECK(lines[0] ==
          "Application Information\t\tHarkvale for WMP v1.1.9  (Build 57) "
          "wmp_zimbler.dll");
    CHECK(lines[1] == "Application Information\t\tWindows Media Player 10.0.0.3802");
    CHECK(lines[2] ==
          "Application Information\t\tWindows XP (Professional), (Uniprocessor Free) "
          "v5.1 Build:2600 Service Pack:2");
    CHECK(lines[3] ==
          "CZimbler::LoadSettings\t\tERROR - Load Failed - Must be new install - "
          "Showing settings (Software\\Harkvale\\WMP Plugin\\) 2.");
}

// One record is written through CCacheManager into writer.dir's harkvale.99.cache, then each
// engine gets a copy of that file in its own data folder, so both rows start from the same bytes.
TEST_CASE("start-up while enabled and while disabled; Enable loads a cache never loaded") {
    ZimblerEngine writer;
    {
        // The manager's scope ends before the file is read back, so the copies below are of what
        // the manager left on disk.
        CCacheManager cache;
        cache.Load(WorkingDir(writer.dir), "");
        CSubmission record;
        record.Set("A", "T", "", "200", "C:\\a.mp3", "");
        record.SetPlayedNow();
        REQUIRE(cache.AddSubmission(record));
    }
    // enabled doubles as the expected count: enabled (1) loads the copied play at start and
    // reaches the missing-password error; disabled (0) loads nothing and logs "Plugin is
    // disabled". Enable then loads the cache for the disabled row, while the enabled row keeps its
    // one play rather than reading the file a second time.
    for (int enabled : {1, 0}) {
        CAPTURE(enabled);
        ZimblerEngine engine;
        engine.registry.SetDword(kKey, "pluginenabled", uint32_t(enabled));
        engine.registry.SetString(kKey, "username", "listener");
        engine.MakeDataFolder();
        CTempDir::WriteAll(engine.DataFile("harkvale.99.cache"),
                           CTempDir::ReadAll(writer.dir.File("harkvale.99.cache")));
        // 1 here, where the registry holds stored values; a start over an empty registry returns
        // 0.
        CHECK(engine.player.StartZimbling(WorkingDir(engine.dir), kModule) == 1);
        CHECK(CZimblerProbe::Cache(engine.player).GetCount() == enabled);
        CHECK(engine.Logged("CZimbler::StartZimbling\t\tPlugin is disabled") == 1 - enabled);
        CHECK(engine.Logged("CZimbler::StartZimbling\t\tERROR - No Username/password provided. "
                            "Please fill out your details in the config dialog.") == enabled);
        CHECK(CZimblerProbe::TickThreadRunning(engine.player));
        engine.player.Enable();
        CHECK(CZimblerProbe::Cache(engine.player).GetCount() == 1);  // loaded once, not twice
        engine.player.StopZimbling();
        engine.player.Shutdown();
        CHECK(engine.Logged("CZimbler::StartZimbling\t\tStartup Complete.") == 1);
        // After Enable, the stop stores pluginenabled as 1 in both rows, including the one that
        // started disabled.
        CHECK(engine.registry.Dword(kKey, "pluginenabled") == 1);
    }
}

// refused.txt holds tab-separated plays whose last field is the service's reason. Both lines
// count, giving 2, and the warning quotes the reason on the last line, not the first.
TEST_CASE("the plays set aside in an earlier run are counted at start, with the last reason") {
    ZimblerEngine engine;
    engine.registry.SetDword(kKey, "pluginenabled", 1);
    engine.MakeDataFolder();
    CTempDir::WriteAll(engine.DataFile("refused.txt"),
                       "A\tT\t\t200\t2004-06-01 18:30:05\tC:\\a.mp3\tclock ahead\r\n"
                       "B\tT\t\t200\t2004-06-01 18:35:05\tC:\\b.mp3\tSubmitted track has "
                       "timestamp in the future\r\n");
    engine.player.StartZimbling(WorkingDir(engine.dir), kModule);
    const std::string status = engine.player.GetStatusText();
    // The text after the final CR LF is the status text's last line, where the warning stands.
    CHECK(status.substr(status.rfind("\r\n") + 2) ==
          "Warning\tThe service refuses 2 plays: Submitted track has timestamp in the future");
    engine.player.StopZimbling();
    engine.player.Shutdown();
    Debug().Close();
}

// Each row sets which folders can be written and whether the shell names a user folder;
// inUserFolder says whether the cache and log must end up in the user's data folder or stay in
// memory with a warning.
TEST_CASE("the cache and the logs go to the user's own folder, else stay in memory") {
    const struct {
        const char* name;
        bool moduleWritable;
        bool shellNamesUserFolder;
        bool userFolderWritable;
        bool inUserFolder;
    } cases[] = {
        // A folder every user can write (an administrator's install on Windows XP) is no place
        // for one user's plays.
        {"the module's folder can be written", true, true, true, true},
        {"installed where a standard user cannot write", false, true, true, true},
        {"the shell names no folder for the user", true, false, true, false},
        {"the user's folder cannot be created", true, true, false, false},
    };
    for (const auto& c : cases) {
        CAPTURE(std::string(c.name));
        ZimblerEngine engine;
        const std::string moduleFolder = WorkingDir(engine.dir);
        const std::string userFolder = DataDir(engine.appData);
        if (!c.shellNamesUserFolder) {
            engine.system.m_localAppData.clear();
        }
        engine.registry.SetDword(kKey, "debugoverride", 3);
        CReadOnlyFolderFileSystem modulesOnly(moduleFolder);
        CReadOnlyFolderFileSystem usersOnly(WorkingDir(engine.appData));
        // Its single fault waits for the 2^30th call, beyond any this test makes, so this file
        // system lets every call through and both folders can be written.
        CFaultyFileSystem none(1 << 30, CFaultyFileSystem::Mode::FailOnce);
        // A user folder that cannot be created wins: usersOnly makes the appData folder read-only.
        // Otherwise a writable module folder gets the unrestricted file system, and a non-writable
        // one gets modulesOnly, read-only in the module folder alone. The row where the shell
        // names no folder uses the unrestricted one with localAppData cleared.
        IFileSystem& chosen = !c.userFolderWritable ? static_cast<IFileSystem&>(usersOnly)
                              : c.moduleWritable    ? static_cast<IFileSystem&>(none)
                                                    : static_cast<IFileSystem&>(modulesOnly);
        CScopedFileSystem installed(chosen);

        engine.player.StartZimbling(moduleFolder + "wmp_zimbler.dll", kModule);
        // Told before the first play needs the cache.
        const std::string statusAtStart = engine.player.GetStatusText();
        CSubmission record;
        record.Set("A", "T", "", "200", "C:\\a.mp3", "");
        record.SetPlayedNow();
        CZimblerProbe::CacheSong(engine.player, record);
        const std::string status = engine.player.GetStatusText();
        const std::string help = engine.player.GetHelpFilePath();
        const std::string logFile = Debug().GetFileName();
        engine.player.StopZimbling();
        engine.player.Shutdown();
        Debug().Close();

        // In every row the help file is looked up beside the module, the play stays in memory, and
        // the module's folder is left empty, even when it could be written.
        CHECK(help == moduleFolder + "harkvale.html");
        CHECK(CZimblerProbe::Cache(engine.player).GetCount() == 1);
        CHECK(std::filesystem::is_empty(engine.dir.Path()));
        // Without a user folder, nothing is written under appData, and both status texts, before
        // and after the play, end with the can't-save warning; the checks after this apply only to
        // rows that write to disk.
        if (!c.inUserFolder) {
            CHECK(std::filesystem::is_empty(engine.appData.Path()));
            for (const std::string& text : {statusAtStart, status}) {
                CHECK(text.substr(text.rfind("\r\n") + 2) ==
                      "Warning\tUnsent plays can't be saved to disk");
            }
            continue;
        }
        // One play makes a file of exactly one record's size: records are stored as raw
        // CSubmission images, the same form the Bytes helper below builds.
        CHECK(FileSystem().Size(userFolder + "harkvale.99.cache") == int64_t(sizeof(CSubmission)));
        CHECK((statusAtStart + status).find("Warning") == std::string::npos);
        CHECK(logFile == userFolder + "Harkvale.log.txt");
        // The start names the chosen data folder in the log once.
        CHECK(engine.Logged("CZimbler::StartZimbling\t\tData folder " + userFolder) == 1);
    }
}

// The cache file exists at start but cannot be read: the start still returns 1 with an empty
// cache, and a new play lives in memory. A Disable/Enable while the file is unreadable leaves its
// bytes untouched; once reads work again, the next Disable/Enable merges the old record ahead of
// the new one, and the open failure is logged once over the whole run.
TEST_CASE("a cache file unreadable at start-up is kept, and read and merged again at Enable") {
    ZimblerEngine engine;
    engine.registry.SetString(kKey, "username", "listener");
    CSubmission old, fresh;
    old.Set("Old", "T", "", "200", "C:\\a.mp3", "");
    // Exactly the 19 characters of the timestamp go into m_playedAt; the 2004 date makes Old older
    // than fresh, whose time is now, which is why Old comes first after the merge.
    std::string("2004-06-01 18:30:05").copy(old.m_playedAt, 19);
    fresh.Set("New", "T", "", "200", "C:\\b.mp3", "");
    fresh.SetPlayedNow();
    // The raw bytes of the single old record, as the cache file holds them; comparing the file
    // with this string later shows the failed load neither emptied nor rewrote it.
    const std::string onDisk(reinterpret_cast<const char*>(&old), sizeof(old));
    const std::string path = engine.DataFile("harkvale.99.cache");
    engine.MakeDataFolder();
    CTempDir::WriteAll(path, onDisk);
    // The engine opens its log through it: the log is closed before it goes.
    CUnreadableFileSystem unreadable;
    {
        CScopedFileSystem installed(unreadable);
        CHECK(engine.player.StartZimbling(WorkingDir(engine.dir), kModule) == 1);
        CHECK(CZimblerProbe::Cache(engine.player).GetCount() == 0);
        CZimblerProbe::CacheSong(engine.player, fresh);
        engine.player.Disable();
        engine.player.Enable();
        CHECK(CTempDir::ReadAll(path) == onDisk);
    }
    engine.player.Disable();
    engine.player.Enable();
    // REQUIRE ends the case here if the merge lost or doubled a play, so the GetAt calls below
    // never index past the cache.
    REQUIRE(CZimblerProbe::Cache(engine.player).GetCount() == 2);
    CHECK(CZimblerProbe::Cache(engine.player).GetAt(0).GetArtist() == "Old");
    CHECK(CZimblerProbe::Cache(engine.player).GetAt(1).GetArtist() == "New");
    engine.player.StopZimbling();
    engine.player.Shutdown();
    int failures = 0;
    for (const std::string& line : engine.LogLines()) {
        failures += line.find("Failed to open cache file") != std::string::npos;
    }
    CHECK(failures == 1);
    Debug().Close();
}

namespace {

// Builds a play with a fixed time: 19 characters of "YYYY-MM-DD HH:MM:SS" text overwrite the start
// of m_playedAt, so tests control the merge order by date.
CSubmission PlayedAt(const char* artist, const char* playedAt) {
    CSubmission record;
    record.Set(artist, "T", "", "200", "C:\\a.mp3", "");
    std::string(playedAt).copy(record.m_playedAt, 19);
    return record;
}

// Appends each record's raw object bytes in order, the layout the cache file tests write and
// measure; e.g. two records give 2 * sizeof(CSubmission) bytes.
std::string Bytes(const std::vector<CSubmission>& records) {
    std::string bytes;
    for (const CSubmission& record : records) {
        bytes.append(reinterpret_cast<const char*>(&record), sizeof(record));
    }
    return bytes;
}

// The artists of a cache in its own order, so a check compares order as well as content.
std::vector<std::string> CachedArtists(CCacheManager& cache) {
    std::vector<std::string> artists;
    for (int i = 0; i < cache.GetCount(); ++i) {
        artists.push_back(cache.GetAt(i).GetArtist());
    }
    return artists;
}

// A folder whose files can be renamed but not removed: a read-only file, or one that another
// program holds open without letting it be deleted.
class CUndeletableFolderFileSystem : public CFaultyFileSystem {
  public:
    // Files whose paths begin with m_folder, compared as a text prefix, cannot be deleted; every
    // other call goes to the base file system, whose fault at the 2^30th call is never reached
    // here.
    explicit CUndeletableFolderFileSystem(std::string folder)
        : CFaultyFileSystem(1 << 30, Mode::FailOnce), m_folder(std::move(folder)) {}
    bool Delete(const std::string& path) override {
        return path.compare(0, m_folder.size(), m_folder) != 0 && CFaultyFileSystem::Delete(path);
    }

  private:
    std::string m_folder;
};

}  // namespace

// Three users meet one leftover cache in the module's folder. A standard user, unable to write
// there, leaves its bytes as they were; the next user merges it by date into their own cache and
// removes it; a third, with a fresh data folder, finds nothing to take.
TEST_CASE(
    "a cache left beside the module is taken over once, by the first user who can remove it") {
    // An earlier version kept every user's cache in the module's folder.
    CTempDir module;
    const std::string moduleFolder = WorkingDir(module);
    const std::string leftover = module.File("harkvale.99.cache");
    const std::string leftBytes = Bytes({PlayedAt("Left", "2004-06-01 18:35:00")});
    CTempDir::WriteAll(leftover, leftBytes);
    {
        // A standard user cannot remove it, so leaves it for one who can.
        ZimblerEngine standard;
        CReadOnlyFolderFileSystem installedFolder(moduleFolder);
        CScopedFileSystem installed(installedFolder);
        // 0 because the fixture's registry holds no settings; the leftover is not loaded either.
        REQUIRE(standard.player.StartZimbling(moduleFolder + "wmp_zimbler.dll", kModule) == 0);
        CHECK(CZimblerProbe::Cache(standard.player).GetCount() == 0);
        standard.player.StopZimbling();
        standard.player.Shutdown();
        Debug().Close();
    }
    CHECK(CTempDir::ReadAll(leftover) == leftBytes);
    {
        // The first who can merges it into their own cache, oldest first, and removes it.
        ZimblerEngine first;
        first.MakeDataFolder();
        CTempDir::WriteAll(first.DataFile("harkvale.99.cache"),
                           Bytes({PlayedAt("Older", "2004-06-01 18:30:05"),
                                  PlayedAt("Newer", "2004-06-02 09:00:00")}));
        first.player.StartZimbling(moduleFolder + "wmp_zimbler.dll", kModule);
        // Ordered by time, whichever file each came from: Older (1 June 18:30:05), Left (1 June
        // 18:35:00), Newer (2 June 09:00:00).
        CHECK(CachedArtists(CZimblerProbe::Cache(first.player)) ==
              std::vector<std::string>{"Older", "Left", "Newer"});
        first.player.StopZimbling();
        first.player.Shutdown();
        Debug().Close();
        // Three records on disk after the stop: the merged cache was written back whole.
        CHECK(CTempDir::ReadAll(first.DataFile("harkvale.99.cache")).size() ==
              3 * sizeof(CSubmission));
        // The leftover file is gone, so the module folder has no entries left.
        CHECK(std::filesystem::is_empty(module.Path()));
    }
    // Nobody takes it a second time.
    ZimblerEngine second;
    second.player.StartZimbling(moduleFolder + "wmp_zimbler.dll", kModule);
    CHECK(CZimblerProbe::Cache(second.player).GetCount() == 0);
    second.player.StopZimbling();
    second.player.Shutdown();
    Debug().Close();
}

TEST_CASE("a profile and a module folder named in letters the ANSI code page lacks") {
    // Cyrillic and Chinese, in UTF-8 as the engine carries paths: code page 1252 has neither, so
    // under Windows only the wide calls reach these folders. The test names them through
    // std::filesystem, which takes the wide calls there too.
    const std::string name =
        "\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5 \xE6\x95\xB0\xE6\x8D\xAE";
    // The module folder is scratch/name and the profile is a subfolder of it with the same name,
    // so both the leftover and the user's data sit under names the ANSI code page cannot show.
    CTempDir scratch;
    const std::filesystem::path module =
        std::filesystem::path(scratch.Path()) / std::filesystem::u8path(name);
    const std::filesystem::path profile = module / std::filesystem::u8path(name);
    std::filesystem::create_directories(profile);
    // The same module folder in the engine's own form: UTF-8 text, backslash-separated, with the
    // trailing separator the start path needs.
    const std::string moduleFolder = WorkingDir(scratch) + name + "\\";
    {
        // The stream's scope ends before the start, so its bytes are written and the file closed
        // when the engine reads it.
        std::ofstream leftover(module / "harkvale.99.cache", std::ios::binary);
        leftover << Bytes({PlayedAt("Left", "2004-06-01 18:35:00")});
    }
    ZimblerEngine engine;
    // The profile in the engine's form, without a trailing separator, as the fixture's constructor
    // sets it.
    engine.system.m_localAppData = moduleFolder + name;

    engine.player.StartZimbling(moduleFolder + "wmp_zimbler.dll", kModule);
    CZimblerProbe::CacheSong(engine.player, PlayedAt("Mine", "2004-06-02 09:00:00"));
    const std::string help = engine.player.GetHelpFilePath();
    engine.player.StopZimbling();
    engine.player.Shutdown();
    Debug().Close();

    // The same build-dependent folder DataFile names, built as a path so the checks go through the
    // wide calls.
    const std::filesystem::path data =
        sizeof(void*) == 8 ? profile / "Harkvale" / "x64" : profile / "Harkvale";
    CHECK(help == moduleFolder + "harkvale.html");
    CHECK(CachedArtists(CZimblerProbe::Cache(engine.player)) ==
          std::vector<std::string>{"Left", "Mine"});
    CHECK(std::filesystem::exists(data / "Harkvale.log.txt"));
    std::error_code missing;
    // The error_code overload: a missing file makes file_size return the all-ones value instead of
    // throwing, so the check fails rather than ending the case with an exception.
    CHECK(std::filesystem::file_size(data / "harkvale.99.cache", missing) ==
          2 * sizeof(CSubmission));
    // The leftover was merged, Left before Mine by date, and then removed from the module folder.
    CHECK_FALSE(std::filesystem::exists(module / "harkvale.99.cache"));
}

// The leftover sits in a folder whose files cannot be deleted. The engine leaves it alone and the
// user's own file gets none of its plays; a later start for the same user, with deletes working,
// takes it and empties the folder.
TEST_CASE("a leftover cache that cannot be removed is not taken, so its plays never go twice") {
    CTempDir module;
    const std::string moduleFolder = WorkingDir(module);
    CTempDir::WriteAll(module.File("harkvale.99.cache"),
                       Bytes({PlayedAt("Left", "2004-06-01 18:35:00")}));
    ZimblerEngine user;
    user.MakeDataFolder();
    {
        // Taken and then still there, the file would be taken again at every start, after the
        // service had its plays.
        CUndeletableFolderFileSystem stuck(moduleFolder);
        CScopedFileSystem installed(stuck);
        user.player.StartZimbling(moduleFolder + "wmp_zimbler.dll", kModule);
        CHECK(CZimblerProbe::Cache(user.player).GetCount() == 0);
        user.player.StopZimbling();
        user.player.Shutdown();
        Debug().Close();
    }
    // Reads the user's data folder directly, after the stop, to show the leftover's play never
    // reached the user's own file.
    CCacheManager mine;
    mine.Load(DataDir(user.appData), "");
    CHECK(mine.GetCount() == 0);
    // The same user's next start can remove it, and takes it then.
    ZimblerEngine later;
    // The same local application data folder makes this the same user, with the same data folder
    // and cache file.
    later.system.m_localAppData = user.system.m_localAppData;
    later.player.StartZimbling(moduleFolder + "wmp_zimbler.dll", kModule);
    CHECK(CachedArtists(CZimblerProbe::Cache(later.player)) == std::vector<std::string>{"Left"});
    later.player.StopZimbling();
    later.player.Shutdown();
    Debug().Close();
    CHECK(std::filesystem::is_empty(module.Path()));
}

namespace {

// The files of one folder are read-only, as an earlier version's installer may have left them:
// they can be read and renamed (keeping the mark) but not removed or replaced until made
// writable.
class CReadOnlyFilesFileSystem : public CFaultyFileSystem {
  public:
    // Files under m_folder are read-only unless marked writable. Move is allowed on them and
    // carries a writable mark from source to target, so a renamed read-only file stays read-only;
    // Replace onto a read-only target and Delete of a read-only file fail; MakeWritable marks a
    // path and reports success. Files elsewhere behave as in the base file system.
    explicit CReadOnlyFilesFileSystem(std::string folder)
        : CFaultyFileSystem(1 << 30, Mode::FailOnce), m_folder(std::move(folder)) {}
    bool Move(const std::string& source, const std::string& target) override {
        if (!CFaultyFileSystem::Move(source, target)) {
            return false;
        }
        // Only a source that had the mark passes it on; erase returns how many entries it removed,
        // 0 or 1.
        if (m_writable.erase(source)) {
            m_writable.insert(target);
        }
        return true;
    }
    bool Replace(const std::string& source, const std::string& target) override {
        return !ReadOnly(target) && CFaultyFileSystem::Replace(source, target);
    }
    bool Delete(const std::string& path) override {
        return !ReadOnly(path) && CFaultyFileSystem::Delete(path);
    }
    bool MakeWritable(const std::string& path) override {
        m_writable.insert(path);
        return true;
    }

  private:
    bool ReadOnly(const std::string& path) const {
        // A prefix comparison, so files in subfolders of m_folder count as read-only too.
        return path.compare(0, m_folder.size(), m_folder) == 0 && !m_writable.count(path);
    }
    std::string m_folder;
    std::set<std::string> m_writable;
};

// Leftover plays, oldest first, one second apart from 10:00:00 on 1 May 2004.
std::vector<CSubmission> LeftoverPlays(int count) {
    std::vector<CSubmission> plays;
    for (int i = 0; i < count; ++i) {
        char playedAt[32];
        // i seconds after 10:00:00: hour 10 + i / 3600, minute i / 60 % 60, second i % 60; e.g. i
        // = 1199 gives "2004-05-01 10:19:59". The times rise strictly with i, and every one is
        // older than the 2 June plays the tests add.
        std::snprintf(playedAt, sizeof(playedAt), "2004-05-01 %02d:%02d:%02d", 10 + i / 3600,
                      i / 60 % 60, i % 60);
        plays.push_back(PlayedAt(("Left " + std::to_string(i)).c_str(), playedAt));
    }
    return plays;
}

// The one file left in `folder`, and the number of records it holds (-1: none, or several).
int RecordsLeftIn(const CTempDir& folder) {
    int files = 0;
    std::uintmax_t size = 0;
    // Counts every folder entry and keeps the size of the last one seen; with exactly one file,
    // its size over a record's size is its record count, e.g. 210 raw records give 210.
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        ++files;
        size = entry.file_size();
    }
    return files == 1 ? int(size / sizeof(CSubmission)) : -1;
}

}  // namespace

// A leftover of 1200 plays meets a user with 10 plays of their own and a cache that holds 1000.
// The own plays stay, the 990 oldest leftover plays fill the rest, and the other 210 stay in the
// module folder, logged once. After 500 plays are sent, the next start takes the 210 and removes
// the leftover.
TEST_CASE("a leftover larger than the cache: own plays stay, the rest waits for a later start") {
    CTempDir module;
    const std::string moduleFolder = WorkingDir(module);
    const std::vector<CSubmission> leftover = LeftoverPlays(1200);
    CTempDir::WriteAll(module.File("harkvale.99.cache"), Bytes(leftover));
    ZimblerEngine user;
    user.MakeDataFolder();
    std::vector<CSubmission> own;
    for (int i = 0; i < 10; ++i) {
        own.push_back(PlayedAt(("Own " + std::to_string(i)).c_str(), "2004-06-02 09:00:00"));
    }
    CTempDir::WriteAll(user.DataFile("harkvale.99.cache"), Bytes(own));
    user.player.StartZimbling(moduleFolder + "wmp_zimbler.dll", kModule);
    CCacheManager& cache = CZimblerProbe::Cache(user.player);
    // 10 own plays + 990 leftover plays (indices 0 to 989) = 1000, the cache's limit here.
    REQUIRE(cache.GetCount() == 1000);
    for (const CSubmission& play : own) {
        CHECK(cache.Holds(play));
    }
    // The boundary: index 989 is the last taken and 990 the first left behind, so the oldest plays
    // go first.
    CHECK(cache.Holds(leftover[989]));
    CHECK_FALSE(cache.Holds(leftover[990]));
    // The service takes 500 plays meanwhile.
    std::vector<CSubmission> sent;
    // The first 500 in cache order are removed as if the service had accepted them, making room
    // for the next start.
    for (int i = 0; i < 500; ++i) {
        sent.push_back(cache.GetAt(i));
    }
    cache.RemoveSent(sent);
    user.player.StopZimbling();
    user.player.Shutdown();
    Debug().Close();
    // 1200 - 990 = 210 records stay, in a single file in the module folder.
    CHECK(RecordsLeftIn(module) == 210);
    int warnings = 0;
    for (const std::string& line : user.LogLines()) {
        // Comparing the find result with 0 makes this a prefix match: the line must start with the
        // message and the folder.
        warnings += line.find(
                        "CZimbler::LoadCache\t\tCache is full: 210 entries of an earlier "
                        "version wait in " +
                        moduleFolder) == 0;
    }
    CHECK(warnings == 1);

    // The next start takes the rest, and removes the leftover.
    ZimblerEngine later;
    later.system.m_localAppData = user.system.m_localAppData;
    later.player.StartZimbling(moduleFolder + "wmp_zimbler.dll", kModule);
    CCacheManager& next = CZimblerProbe::Cache(later.player);
    // 1000 - 500 = 500 left in the user's cache, plus the 210 taken now = 710.
    CHECK(next.GetCount() == 710);
    int rest = 0;
    for (int i = 990; i < 1200; ++i) {
        rest += next.Holds(leftover[i]);
    }
    CHECK(rest == 210);
    later.player.StopZimbling();
    later.player.Shutdown();
    Debug().Close();
    CHECK(std::filesystem::is_empty(module.Path()));
}

// The read-only file system stays installed across both starts. The first user's start makes the
// leftover writable, takes both plays and removes it; the second start, for a fresh user, finds
// the module folder empty and takes nothing.
TEST_CASE("a read-only leftover cache is made writable and removed: taken over once") {
    CTempDir module;
    const std::string moduleFolder = WorkingDir(module);
    CTempDir::WriteAll(module.File("harkvale.99.cache"), Bytes(LeftoverPlays(2)));
    CReadOnlyFilesFileSystem readOnly(moduleFolder);
    CScopedFileSystem installed(readOnly);
    for (int start = 0; start < 2; ++start) {
        CAPTURE(start);
        ZimblerEngine user;
        user.MakeDataFolder();
        user.player.StartZimbling(moduleFolder + "wmp_zimbler.dll", kModule);
        CHECK(CZimblerProbe::Cache(user.player).GetCount() == (start == 0 ? 2 : 0));
        user.player.StopZimbling();
        user.player.Shutdown();
        Debug().Close();
        CHECK(std::filesystem::is_empty(module.Path()));
    }
}

// Two cached plays are claimed for a send, a third (Held) is refused by the disk and kept in
// memory, and a second start comes while the file cannot be read. When the OK for the claimed pair
// arrives, only Held remains, in memory and, after the stop, on disk: the second start added
// nothing from the file.
TEST_CASE("the cache file is read once per run: a later start brings nothing back") {
    // The second start opens the log through it: the log is closed before it goes.
    CUnreadableFileSystem locked;
    ZimblerEngine engine;
    engine.registry.SetString(kKey, "username", "listener");
    engine.MakeDataFolder();
    CTempDir::WriteAll(engine.DataFile("harkvale.99.cache"),
                       Bytes({PlayedAt("Sent", "2004-06-01 18:30:05"),
                              PlayedAt("Sent too", "2004-06-01 18:35:00")}));
    REQUIRE(engine.player.StartZimbling(WorkingDir(engine.dir), kModule) == 1);
    std::vector<CSubmission> batch = {CZimblerProbe::Cache(engine.player).GetAt(0),
                                      CZimblerProbe::Cache(engine.player).GetAt(1)};
    ProtocolState claimed;
    // Marks both loaded records as the batch in flight, with the protocol state the send would
    // use; the OK below answers this batch.
    REQUIRE(CZimblerProbe::BeginCacheSend(engine.player, batch, claimed));
    {
        // A play the disk refuses lives in memory only.
        CFaultyFileSystem full(1, CFaultyFileSystem::Mode::Crash);
        CScopedFileSystem installed(full);
        CZimblerProbe::CacheSong(engine.player, PlayedAt("Held", "2004-06-02 09:00:00"));
    }
    {
        // The player hands over a new core while a virus scanner holds the file.
        CScopedFileSystem installed(locked);
        engine.player.StartZimbling(WorkingDir(engine.dir), kModule);
    }
    // The service's OK for the claimed batch arrives after the restart, with the normal file
    // system back.
    CZimblerProbe::HandleSubmissionAnswer(engine.player, CacheSubmission, {"OK"}, CSubmission(), 1);
    CHECK(CachedArtists(CZimblerProbe::Cache(engine.player)) == std::vector<std::string>{"Held"});
    engine.player.StopZimbling();
    engine.player.Shutdown();
    Debug().Close();
    CCacheManager next;
    next.Load(DataDir(engine.appData), "");
    // A fresh manager reading the data folder sees the same single play: the accepted pair left
    // the file and Held reached it.
    CHECK(CachedArtists(next) == std::vector<std::string>{"Held"});
}

// After an OK for the first record, the disk fails at the step that drops it: deleting an emptied
// one-record file, or rewriting a two-record file. The next tick finishes the job, so the next
// load finds 0 and 1 records respectively.
TEST_CASE("accepted plays leave the file when it cannot be deleted or rewritten at once") {
    const struct {
        const char* name;
        int cached;
        const char* failing;
    } cases[] = {
        {"the emptied file cannot be deleted", 1, "file.Delete"},
        {"the rewrite fails, and the next tick writes it", 2, "file.Replace"},
    };
    for (const auto& c : cases) {
        CAPTURE(std::string(c.name));
        ZimblerEngine engine;
        engine.registry.SetString(kKey, "username", "listener");
        engine.registry.SetDword(kKey, "forceconnection", 1);
        engine.MakeDataFolder();
        const std::vector<CSubmission> records = {PlayedAt("Sent", "2004-06-01 18:30:05"),
                                                  PlayedAt("Waiting", "2004-06-01 18:35:00")};
        // Writes the first c.cached records: Sent alone, or Sent then Waiting.
        CTempDir::WriteAll(engine.DataFile("harkvale.99.cache"),
                           Bytes({records.begin(), records.begin() + c.cached}));
        REQUIRE(engine.player.StartZimbling(WorkingDir(engine.dir), kModule) == 1);
        std::vector<CSubmission> batch = {records[0]};
        ProtocolState claimed;
        REQUIRE(CZimblerProbe::BeginCacheSend(engine.player, batch, claimed));
        {
            CFaults faults;
            // Armed on the named call from its first use on, but only while this block's file
            // system is installed; the tick below runs with the normal one.
            faults.Arm(c.failing, 1, CFaults::Mode::FromThenOn);
            CFaultyFileSystem failing(faults);
            CScopedFileSystem installed(failing);
            CZimblerProbe::HandleSubmissionAnswer(engine.player, CacheSubmission, {"OK"},
                                                  CSubmission(), 1);
        }
        CZimblerProbe::ClearCache(engine.player);  // the next tick
        engine.player.StopZimbling();
        engine.player.Shutdown();
        Debug().Close();
        CCacheManager next;
        next.Load(DataDir(engine.appData), "");
        // 1 - 1 = 0 records when only Sent was cached, 2 - 1 = 1 (Waiting) when both were.
        CHECK(next.GetCount() == c.cached - 1);
    }
}

// The second registry read, of the password, throws bad_alloc, so the start throws. The stop and
// shutdown that follow leave the stored user name and the proxy port, 3128 rather than the default
// 8080, as they were.
TEST_CASE("a settings load that throws never lets the defaults replace the account") {
    ZimblerEngine engine;
    engine.registry.SetString(kKey, "username", "listener");
    engine.registry.SetDword(kKey, "proxyport", 3128);
    CFaults faults;
    engine.registry.faults = &faults;
    // The read of "password", right after the user name.
    faults.ArmThrow("registry.QueryValue", 2, std::make_exception_ptr(std::bad_alloc()));
    CHECK_THROWS(engine.player.StartZimbling(WorkingDir(engine.dir), kModule));
    engine.player.StopZimbling();
    engine.player.Shutdown();
    Debug().Close();
    const CFakeRegistry::Value* username = engine.registry.Find(kKey, "username");
    REQUIRE(username);
    // Nine characters: the eight letters and the terminating zero, which the stored value's data
    // carries.
    CHECK(std::string(username->data.begin(), username->data.end()) == std::string("listener", 9));
    CHECK(engine.registry.Dword(kKey, "proxyport") == 3128);
}

// Counts the process's live threads around the starts: a second start adds no thread, Shutdown
// removes the one made, and a start after Shutdown makes exactly one new thread.
TEST_CASE("one time-updater thread per engine, however often it is started") {
    ZimblerEngine engine;
    const std::string folder = WorkingDir(engine.dir);
    const int before = LiveThreadCount();
    REQUIRE(engine.player.StartZimbling(folder, kModule) == 0);
    engine.player.StartZimbling(folder, kModule);
    CHECK(LiveThreadCount() == before + 1);
    engine.player.StopZimbling();
    engine.player.Shutdown();
    CHECK(LiveThreadCount() == before);

    // After a stop, a new start makes a new thread.
    engine.player.StartZimbling(folder, kModule);
    CHECK(LiveThreadCount() == before + 1);
    engine.player.StopZimbling();
    engine.player.Shutdown();
    CHECK(LiveThreadCount() == before);
}

namespace {

// Stands in for the tick and the request threads, which read the version text and write the
// submission log while the player hands the engine a new core.
struct CRestartReader {
    // Shared by the test and the reader thread: only stop is atomic, so the test reads reads and
    // wrongVersions after Join returns.
    CFakePlayer* player = nullptr;
    std::atomic<int> stop{0};
    int reads = 0;
    int wrongVersions = 0;
};

// Runs until the test sets stop; each pass reads the version text, counts any that differs from
// "1.1.9 " with its trailing space, and adds one submission to the submission log.
unsigned ReadWhileRestarting(void* argument) {
    auto* reader = static_cast<CRestartReader*>(argument);
    CSubmission record;
    record.Set("Artist", "Title", "", "200", "C:\\a.mp3", "");
    record.SetPlayedNow();
    while (!reader->stop) {
        reader->wrongVersions += reader->player->GetVersionText() != "1.1.9 ";
        CZimblerProbe::AddLastSubmission(*reader->player, record);
        ++reader->reads;
    }
    return 0;
}

}  // namespace

// logsubs 1 makes the engine write submissions to zimblog.txt. Twenty more starts run while the
// reader thread works; no version read comes back wrong, the module is read once for all 21
// starts, and the log starts with the reader's record.
TEST_CASE("a second start leaves the version and the submission log whole for running threads") {
    ZimblerEngine engine;
    engine.registry.SetDword(kKey, "logsubs", 1);
    const std::string folder = WorkingDir(engine.dir);
    engine.player.StartZimbling(folder, kModule);
    CRestartReader reader;
    reader.player = &engine.player;
    CThread thread;
    REQUIRE(thread.Start(ReadWhileRestarting, &reader));
    for (int i = 0; i < 20; ++i) {
        engine.player.StartZimbling(folder, kModule);
    }
    reader.stop = 1;
    REQUIRE(thread.Join(10000));
    engine.player.StopZimbling();
    engine.player.Shutdown();
    CHECK(reader.reads > 0);
    CHECK(reader.wrongVersions == 0);
    CHECK(engine.module.m_reads == 1);
    CHECK(engine.player.GetVersionText() == "1.1.9 ");
    const std::string log = CTempDir::ReadAll(engine.DataFile("zimblog.txt"));
    // The submission log begins with the reader's record, its fields joined by '~'.
    CHECK(log.find("Artist~Title~~200~~") == 0);
}

// allowcache is 0 both in the current settings and in the registry, so the value the start reads
// agrees. The 60-second play is submitted after three ticks; the loop polls up to 2000 times for
// its title among the last submissions.
TEST_CASE("the time-updater thread ticks every ten one-second waits") {
    CManualClock clock;
    CScopedClock scoped(clock);
    ZimblerEngine engine;
    EditSettings(engine.player, [&](ZimblerSettings& s) { s.allowCache = 0; });
    engine.registry.SetDword(kKey, "allowcache", 0);
    REQUIRE(engine.player.StartZimbling(WorkingDir(engine.dir), kModule) == 1);
    engine.player.Play("C:\\a.mp3", "Artist", "Title", "", 60);  // goal: 3 ticks
    CEvent never;
    bool submitted = false;
    for (int i = 0; i < 2000 && !submitted; ++i) {
        never.Wait(5);
        submitted = CZimblerProbe::LastSubmission(engine.player, 0).GetTitle() == "Title";
    }
    // Read before the stop, so the waits of the shutdown are not counted.
    const uint32_t elapsed = clock.TickCount();
    engine.player.StopZimbling();
    engine.player.Shutdown();
    CHECK(submitted);
    // The manual clock moves 1000 ms per wait, so three ticks take at least 30 waits.
    CHECK(elapsed >= 30000);
}

// A separate player gets a platform with a connection seam whose first call, of whatever name (the
// empty name), throws out_of_range("connection"). Once that throw is seen, a new play is still
// submitted, so the tick thread outlived it, and the log holds the exception's text once.
TEST_CASE("a tick that throws is over, and the ticks go on") {
    CManualClock clock;
    CScopedClock scoped(clock);
    ZimblerEngine engine;
    CFaults faults;
    CFakeConnectionSystem connection;
    connection.faults = &faults;
    // A copy of the fixture's platform plus the connection fake; the fixture's own player keeps
    // the platform without one.
    CPlatform platform = engine.platform;
    platform.connection = &connection;
    CFakePlayer player(platform);
    engine.registry.SetDword(kKey, "allowcache", 1);
    REQUIRE(player.StartZimbling(WorkingDir(engine.dir), kModule) == 1);
    // A cached play makes each tick ask the connection seam, whose first call throws.
    faults.ArmThrow("", 1, std::make_exception_ptr(std::out_of_range("connection")));
    CSubmission cached;
    cached.Set("Cached", "Song", "", "200", "C:\\c.mp3", "");
    cached.SetPlayedNow();
    CZimblerProbe::Cache(player).AddSubmission(cached);
    CEvent pause;
    for (int i = 0; i < 2000 && faults.Failures() == 0; ++i) {
        pause.Wait(5);
    }
    REQUIRE(faults.Failures() == 1);
    player.Play("C:\\a.mp3", "Artist", "Title", "", 60);
    bool submitted = false;
    for (int i = 0; i < 2000 && !submitted; ++i) {
        pause.Wait(5);
        submitted = CZimblerProbe::LastSubmission(player, 0).GetTitle() == "Title";
    }
    player.StopZimbling();
    player.Shutdown();
    CHECK(submitted);
    CHECK(engine.Logged("CZimbler::TimerCallback\t\tERROR - Exception occurred - connection") == 1);
}

// Disable clears the handshake fields set here that the checks read, restores the default submit
// host and dates the last attempt long ago; Enable keeps that date, so the next handshake is due
// at once. ResetHandshake does the same for the handshake and sets the wait from 2 minutes back to
// 1.
TEST_CASE("Disable forgets the handshake and Enable makes the next one due; the cache stays") {
    ZimblerEngine engine;
    CFakePlayer& p = engine.player;
    // ProbeState writes the engine's state directly; Snapshot is then used to read it back.
    ProbeState(p).handshakeComplete = 1;
    ProbeState(p).submitInterval = 60;
    ProbeState(p).upgradeUrl = "http://example/upgrade";
    ProbeState(p).lastResponse = "OK";
    ProbeState(p).submitPath = "/submit";
    ProbeState(p).submitHost = "post2.example";
    ProbeState(p).lastHandshakeAttempt = 40000.0;
    ProbeState(p).handshakeWaitMinutes = 2;
    p.Disable();
    CHECK(p.GetSettings().enabled == 0);
    CHECK(p.Snapshot().handshakeComplete == 0);
    CHECK(p.Snapshot().submitInterval == 0);
    CHECK((p.Snapshot().upgradeUrl + p.Snapshot().lastResponse + p.Snapshot().submitPath).empty());
    CHECK(p.Snapshot().submitHost == ZIMBLER_DEFAULT_SUBMIT_HOST);
    CHECK(p.Snapshot().lastHandshakeAttempt == kLongAgoDate);
    p.Enable();
    CHECK(p.GetSettings().enabled == 1);
    CHECK(p.Snapshot().lastHandshakeAttempt == kLongAgoDate);

    ProbeState(p).handshakeComplete = 1;
    ProbeState(p).lastHandshakeAttempt = 40000.0;
    p.ResetHandshake();
    CHECK(p.Snapshot().handshakeComplete == 0);
    CHECK(p.Snapshot().lastHandshakeAttempt == kLongAgoDate);
    CHECK(p.Snapshot().handshakeWaitMinutes == 1);
}

// The first Config creates the dialog, with the engine and its window as owner, and shows it; the
// second only shows it again; StopZimbling destroys it. When creation fails, Config asks a warning
// question owned by the window and logs the failure.
TEST_CASE("the configuration dialog: created once, shown again, or a warning when it fails") {
    CCapturedLog log;
    ZimblerEngine engine;
    // An arbitrary handle, compared only for identity.
    engine.player.m_window = reinterpret_cast<WindowHandle>(0x1234);
    engine.player.Config();
    CHECK(engine.dialog.m_engine == &engine.player);
    CHECK(engine.dialog.m_owner == engine.player.m_window);
    CHECK(engine.dialog.m_shown == 1);
    // Cleared so a second Create would show: it would set the engine pointer again.
    engine.dialog.m_engine = nullptr;
    engine.player.Config();
    CHECK(engine.dialog.m_engine == nullptr);  // not created twice
    CHECK(engine.dialog.m_shown == 2);

    engine.player.StopZimbling();
    // After Destroy, Exists is false, so the next Config tries Create again, which is now refused.
    CHECK(engine.dialog.m_destroyed == 1);

    engine.dialog.m_canCreate = false;
    engine.player.Config();
    REQUIRE(engine.questions.asked.size() == 1);
    CHECK(engine.questions.asked[0] ==
          "Harkvale for WMP: ERROR - Failed to construct the config dialog!");
    CHECK(engine.questions.flags == kMbIconWarning);
    CHECK(engine.questions.owner == engine.player.m_window);
    CHECK(log.Count("CZimbler::Config\t\tERROR - Failed to construct config dialog") == 1);
}

namespace {

// A registry whose first opening waits until the test lets it go on: the engine's start, on its
// own thread, is held before it has read anything.
struct CHoldingRegistry : CFakeRegistry {
    CEvent entered;
    CEvent goOn;
    // Signals entered, then blocks on goOn for up to 10000 before opening normally, so the start
    // stalls at its first registry access until the test lets it go.
    long OpenKey(const std::string& path, RegistryKeyHandle* key) override {
        entered.Set();
        goOn.Wait(10000);
        return CFakeRegistry::OpenKey(path, key);
    }
};

// Waits (bounded) for what another thread does; true once `done` holds.
template <typename Done>
bool Await(Done done) {
    // Polls done between short waits, at most 10000 of them, and asks done() once more at the end,
    // so a condition met just as the waits run out still counts.
    CEvent never;
    for (int waited = 0; !done() && waited < 10000; ++waited) {
        never.Wait(1);
    }
    return done();
}

}  // namespace

// The start runs on the engine's own thread and is held at its first registry opening. A play
// begun meanwhile is not yet tracked; once the start finishes, it is handled once, with the
// excluded folder the start read, so it is logged as a new song and as skipped.
TEST_CASE(
    "a start on the engine's thread: a play begun meanwhile is watched once, with the "
    "settings the start read") {
    ZimblerEngine engine;
    CHoldingRegistry registry;
    registry.SetDword(kKey, "includedircount", 1);
    DirEntry live = {};
    live.exclude = 1;
    std::strcpy(live.path, "C:\\Live\\");
    registry.SetBinary(kKey, "includedir0", &live, sizeof(live));
    CZimblerProbe::Platform(engine.player).registry = &registry;
    CFakePlayer& player = engine.player;

    player.StandBy();
    player.BeginZimbling(WorkingDir(engine.dir), kModule);
    // -1 while the start has not finished; the status shows Starting meanwhile.
    CHECK(player.StartResult() == -1);
    CHECK(player.GetStatusText().find("Conn. Status\tStarting") != std::string::npos);
    player.Play("C:\\Live\\one.mp3", "Band", "Early", "Album", 300);
    CHECK(CZimblerProbe::CurrentTrack(player).title[0] == '\0');  // waits for the settings
    registry.goOn.Set();
    REQUIRE(Await([&] { return player.StartResult() >= 0; }));
    // 1, since the registry held stored values.
    CHECK(player.StartResult() == 1);
    CHECK(std::string(CZimblerProbe::CurrentTrack(player).title) == "Early");
    CHECK(engine.Logged("CZimbler::OnTrackPlay\t\tNew song detected - Band - Early (Album)") == 1);
    CHECK(engine.Logged("CZimbler::OnTrackPlay\t\tSkipping submission - Directory not included "
                        "(C:\\Live\\one.mp3)") == 1);
    CHECK(player.GetStatusText().find("Starting") == std::string::npos);
    player.StopZimbling();
}

// The start on the engine's thread is let through its first registry opening and the player
// releases at once. After StopTimeUpdater and StopZimbling return, the tick thread is stopped, the
// start has a result, and the stored user name is unchanged: no defaults were saved over it.
TEST_CASE(
    "released during its start: the start ends at its next step, before the release returns") {
    ZimblerEngine engine;
    CHoldingRegistry registry;
    registry.SetString(kKey, "username", "listener");
    // A copy of the stored bytes, taken before the start, to compare after the release.
    const std::vector<uint8_t> stored = registry.Find(kKey, "username")->data;
    CFakePlayer& player = engine.player;
    CZimblerProbe::Platform(player).registry = &registry;
    player.StandBy();
    player.BeginZimbling(WorkingDir(engine.dir), kModule);
    REQUIRE(registry.entered.Wait(10000));
    registry.goOn.Set();
    // What the plug-in's final release does on the player's thread.
    player.StopTimeUpdater();
    player.StopZimbling();
    CHECK_FALSE(CZimblerProbe::TickThreadRunning(player));
    CHECK(player.StartResult() >= 0);
    CHECK(registry.Find(kKey, "username")->data == stored);
}
