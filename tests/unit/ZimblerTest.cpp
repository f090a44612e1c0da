// The engine's lifecycle: start-up, the time-updater thread, stop, enable/disable, the dialog.
#include <doctest/doctest.h>

#include <algorithm>
#include <atomic>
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

const std::string kKey = "Software\\Harkvale\\WMP Plugin\\";
ModuleHandle const kModule = reinterpret_cast<ModuleHandle>(0x10000000);

class CFakeDialog : public IConfigDialog {
  public:
    bool Exists() override { return m_exists; }
    void Show() override { ++m_shown; }
    bool Create(CZimbler& engine, WindowHandle owner) override {
        m_engine = &engine;
        m_owner = owner;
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

struct ZimblerEngine {
    CTempDir dir;
    CFakeRegistry registry;
    CFakeCredentials credentials;
    CFakeDialog dialog;
    CFakeQuestions questions;
    CFixtureModule module;
    CFakeSystemFacts system;
    CPlatform platform = Platform();
    CFakePlayer player{platform};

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
    // The engine logs into its working directory once it has loaded its settings.
    std::vector<std::string> LogLines() {
        return CCapturedLog::LinesOf(dir.File("Harkvale.log.txt"));
    }
    int Logged(const std::string& line) { return CCapturedLog::CountIn(LogLines(), line); }
};

}  // namespace

TEST_CASE("a blank start path: not loaded, reported, the thread still starts, nothing saved") {
    CCapturedLog log;
    ZimblerEngine engine;
    CHECK(engine.player.StartZimbling("", kModule) == 0);
    CHECK(engine.player.m_tickThread.IsRunning());
    CHECK(log.Count("CZimbler::StartZimbling\t\tERROR - Working Dir is blank.") == 1);
    CHECK(log.Count("CZimbler::StartZimbling\t\tStartup Complete.") == 1);
    CHECK(engine.player.StopZimbling() == 1);
    engine.player.Shutdown();
    CHECK_FALSE(engine.player.m_tickThread.IsRunning());
    // The stored settings were never read, so the defaults must not replace them.
    CHECK(engine.registry.m_keys.empty());
}

TEST_CASE("the start path gives the working directory and the module's file name") {
    for (const char* file : {"", "wmp_zimbler.dll"}) {
        CAPTURE(file);
        ZimblerEngine engine;
        const std::string folder = WorkingDir(engine.dir);
        CHECK(engine.player.StartZimbling(folder + file, kModule) == 0);  // no settings yet
        CHECK(engine.player.m_workingDir == folder);
        CHECK(engine.player.m_moduleFileName == file);
        engine.player.StopZimbling();
        engine.player.Shutdown();
        // The first stop stores the defaults.
        CHECK(engine.registry.Dword(kKey, "proxyport") == 8080);
    }
}

TEST_CASE("the head of the log names the plug-in, the player and the system") {
    ZimblerEngine engine;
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

TEST_CASE("start-up while enabled and while disabled; Enable loads a cache never loaded") {
    ZimblerEngine writer;
    {
        CCacheManager cache;
        cache.Load(WorkingDir(writer.dir), "");
        CSubmission record;
        record.Set("A", "T", "", "200", "C:\\a.mp3", "");
        record.SetPlayedNow();
        REQUIRE(cache.AddSubmission(record));
    }
    for (int enabled : {1, 0}) {
        CAPTURE(enabled);
        ZimblerEngine engine;
        engine.registry.SetDword(kKey, "pluginenabled", uint32_t(enabled));
        engine.registry.SetString(kKey, "username", "listener");
        CTempDir::WriteAll(engine.dir.File("harkvale.99.cache"),
                           CTempDir::ReadAll(writer.dir.File("harkvale.99.cache")));
        CHECK(engine.player.StartZimbling(WorkingDir(engine.dir), kModule) == 1);
        CHECK(engine.player.m_cache.GetCount() == enabled);
        CHECK(engine.Logged("CZimbler::StartZimbling\t\tPlugin is disabled") == 1 - enabled);
        CHECK(engine.Logged("CZimbler::StartZimbling\t\tERROR - No Username/password provided. "
                            "Please fill out your details in the config dialog.") == enabled);
        CHECK(engine.player.m_tickThread.IsRunning());
        engine.player.Enable();
        CHECK(engine.player.m_cache.GetCount() == 1);  // loaded once, not twice
        engine.player.StopZimbling();
        engine.player.Shutdown();
        CHECK(engine.Logged("CZimbler::StartZimbling\t\tStartup Complete.") == 1);
        CHECK(engine.registry.Dword(kKey, "pluginenabled") == 1);
    }
}

TEST_CASE("the cache and the logs go to the module's folder, else the user's, else memory") {
    enum Where { kModuleFolder, kUserFolder, kMemory };
    const struct {
        const char* name;
        bool moduleWritable;
        bool shellNamesUserFolder;
        bool userFolderWritable;
        Where expected;
    } cases[] = {
        {"the module's folder can be written", true, true, true, kModuleFolder},
        {"installed where a standard user cannot write", false, true, true, kUserFolder},
        {"the shell names no folder for the user", false, false, true, kMemory},
        {"the user's folder cannot be created", false, true, false, kMemory},
    };
    for (const auto& c : cases) {
        CAPTURE(c.name);
        ZimblerEngine engine;
        CTempDir appData;
        const std::string moduleFolder = WorkingDir(engine.dir);
        const std::string appDataFolder = WorkingDir(appData);
        const std::string userFolder = appDataFolder + "Harkvale\\";
        if (c.shellNamesUserFolder) {
            engine.system.m_localAppData = appDataFolder.substr(0, appDataFolder.size() - 1);
        }
        engine.registry.SetDword(kKey, "debugoverride", 3);
        CReadOnlyFolderFileSystem modulesOnly(moduleFolder);
        CReadOnlyFolderFileSystem everything(c.userFolderWritable ? moduleFolder : "");
        CFaultyFileSystem none(1 << 30, CFaultyFileSystem::Mode::FailOnce);
        IFileSystem& chosen = c.moduleWritable       ? static_cast<IFileSystem&>(none)
                              : c.userFolderWritable ? static_cast<IFileSystem&>(modulesOnly)
                                                     : static_cast<IFileSystem&>(everything);
        CScopedFileSystem installed(chosen);

        engine.player.StartZimbling(moduleFolder + "wmp_zimbler.dll", kModule);
        // Told before the first play needs the cache.
        const std::string statusAtStart = engine.player.GetStatusText();
        CSubmission record;
        record.Set("A", "T", "", "200", "C:\\a.mp3", "");
        record.SetPlayedNow();
        engine.player.CacheSong(record);
        const std::string status = engine.player.GetStatusText();
        const std::string help = engine.player.GetHelpFilePath();
        engine.player.StopZimbling();
        engine.player.Shutdown();
        Debug().Close();

        CHECK(help == moduleFolder + "harkvale.html");
        CHECK(engine.player.m_cache.GetCount() == 1);
        CHECK_FALSE(FileSystem().Exists(moduleFolder + "harkvale.write-test.tmp"));
        const std::string written = c.expected == kUserFolder ? userFolder : moduleFolder;
        const std::string unused = c.expected == kUserFolder ? moduleFolder : userFolder;
        CHECK_FALSE(FileSystem().Exists(unused + "harkvale.99.cache"));
        CHECK_FALSE(FileSystem().Exists(unused + "Harkvale.log.txt"));
        if (c.expected == kMemory) {
            CHECK_FALSE(FileSystem().Exists(written + "harkvale.99.cache"));
            for (const std::string& text : {statusAtStart, status}) {
                CHECK(text.substr(text.rfind("\r\n") + 2) ==
                      "Warning\tUnsent plays can't be saved to disk");
            }
            continue;
        }
        CHECK(FileSystem().Size(written + "harkvale.99.cache") == int64_t(sizeof(CSubmission)));
        CHECK((statusAtStart + status).find("Warning") == std::string::npos);
        std::string log = written + "Harkvale.log.txt";
        std::replace(log.begin(), log.end(), '\\', '/');  // a path the standard library opens
        const std::vector<std::string> lines = CCapturedLog::LinesOf(log);
        CHECK(CCapturedLog::CountIn(lines, "CZimbler::StartZimbling\t\tData folder " + written) ==
              1);
    }
}

TEST_CASE("a cache file unreadable at start-up is kept, and read and merged again at Enable") {
    ZimblerEngine engine;
    engine.registry.SetString(kKey, "username", "listener");
    CSubmission old, fresh;
    old.Set("Old", "T", "", "200", "C:\\a.mp3", "");
    std::string("2004-06-01 18:30:05").copy(old.m_playedAt, 19);
    fresh.Set("New", "T", "", "200", "C:\\b.mp3", "");
    fresh.SetPlayedNow();
    const std::string onDisk(reinterpret_cast<const char*>(&old), sizeof(old));
    const std::string path = engine.dir.File("harkvale.99.cache");
    CTempDir::WriteAll(path, onDisk);
    // The engine opens its log through it: the log is closed before it goes.
    CUnreadableFileSystem unreadable;
    {
        CScopedFileSystem installed(unreadable);
        CHECK(engine.player.StartZimbling(WorkingDir(engine.dir), kModule) == 1);
        CHECK(engine.player.m_cache.GetCount() == 0);
        engine.player.CacheSong(fresh);
        engine.player.Disable();
        engine.player.Enable();
        CHECK(CTempDir::ReadAll(path) == onDisk);
    }
    engine.player.Disable();
    engine.player.Enable();
    REQUIRE(engine.player.m_cache.GetCount() == 2);
    CHECK(engine.player.m_cache.GetAt(0).GetArtist() == "Old");
    CHECK(engine.player.m_cache.GetAt(1).GetArtist() == "New");
    engine.player.StopZimbling();
    engine.player.Shutdown();
    int failures = 0;
    for (const std::string& line : engine.LogLines()) {
        failures += line.find("Failed to open cache file") != std::string::npos;
    }
    CHECK(failures == 1);
    Debug().Close();
}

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
    CFakePlayer* player = nullptr;
    std::atomic<int> stop{0};
    int reads = 0;
    int wrongVersions = 0;
};

unsigned ReadWhileRestarting(void* argument) {
    auto* reader = static_cast<CRestartReader*>(argument);
    CSubmission record;
    record.Set("Artist", "Title", "", "200", "C:\\a.mp3", "");
    record.SetPlayedNow();
    while (!reader->stop) {
        reader->wrongVersions += reader->player->GetVersionText() != "1.1.9 ";
        reader->player->AddLastSubmission(record);
        ++reader->reads;
    }
    return 0;
}

}  // namespace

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
    const std::string log = CTempDir::ReadAll(engine.dir.File("zimblog.txt"));
    CHECK(log.find("Artist~Title~~200~~") == 0);
}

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
        CLockGuard hold(engine.player.m_lock);
        submitted = engine.player.m_lastSubmissions[0].GetTitle() == "Title";
    }
    const uint32_t elapsed = clock.TickCount();
    engine.player.StopZimbling();
    engine.player.Shutdown();
    CHECK(submitted);
    // The manual clock moves 1000 ms per wait, so three ticks take at least 30 waits.
    CHECK(elapsed >= 30000);
}

TEST_CASE("a tick that throws is over, and the ticks go on") {
    CManualClock clock;
    CScopedClock scoped(clock);
    ZimblerEngine engine;
    CFaults faults;
    CFakeConnectionSystem connection;
    connection.faults = &faults;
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
    player.m_cache.AddSubmission(cached);
    CEvent pause;
    for (int i = 0; i < 2000 && faults.Failures() == 0; ++i) {
        pause.Wait(5);
    }
    REQUIRE(faults.Failures() == 1);
    player.Play("C:\\a.mp3", "Artist", "Title", "", 60);
    bool submitted = false;
    for (int i = 0; i < 2000 && !submitted; ++i) {
        pause.Wait(5);
        CLockGuard hold(player.m_lock);
        submitted = player.m_lastSubmissions[0].GetTitle() == "Title";
    }
    player.StopZimbling();
    player.Shutdown();
    CHECK(submitted);
    CHECK(engine.Logged("CZimbler::TimerCallback\t\tERROR - Exception occurred - connection") == 1);
}

TEST_CASE("Disable forgets the handshake and Enable makes the next one due; the cache stays") {
    ZimblerEngine engine;
    CFakePlayer& p = engine.player;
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

TEST_CASE("the configuration dialog: created once, shown again, or a warning when it fails") {
    CCapturedLog log;
    ZimblerEngine engine;
    engine.player.m_window = reinterpret_cast<WindowHandle>(0x1234);
    engine.player.Config();
    CHECK(engine.dialog.m_engine == &engine.player);
    CHECK(engine.dialog.m_owner == engine.player.m_window);
    CHECK(engine.dialog.m_shown == 1);
    engine.dialog.m_engine = nullptr;
    engine.player.Config();
    CHECK(engine.dialog.m_engine == nullptr);  // not created twice
    CHECK(engine.dialog.m_shown == 2);

    engine.player.StopZimbling();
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
