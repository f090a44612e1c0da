// Settings: defaults, the stored values and their types, the older directory list, credentials.
#include <doctest/doctest.h>

#include <atomic>
#include <cstring>

#include "support/CapturedLog.h"
#include "support/FakePlayer.h"
#include "support/FakeRegistry.h"
#include "support/ZimblerProbe.h"

namespace {

// Registry key under which every setting in these tests is read and written; Stored() and each
// direct SetString, SetDword and SetBinary call use it.
const std::string kKey = "Software\\Harkvale\\WMP Plugin\\";

// One engine's world: a temporary directory, a fake registry and fake credentials, a platform
// pointing at both fakes, and a player built on that platform. Members initialise in declaration
// order, so registry and credentials exist before Platform() takes their addresses, and platform
// is complete before player receives it.
struct SettingsEngine {
    CTempDir dir;
    CFakeRegistry registry;
    CFakeCredentials credentials;
    CPlatform platform = Platform();
    CFakePlayer player{platform};

    // The player's two folders both point at the temporary directory's working path.
    SettingsEngine() { CZimblerProbe::SetFolders(player, WorkingDir(dir), WorkingDir(dir)); }

    CPlatform Platform() {
        CPlatform p;
        p.registry = &registry;
        p.credentials = &credentials;
        return p;
    }
    // Returns the raw stored value under kKey. Tests compare the result with nullptr to prove that
    // a value was deleted or never written.
    const CFakeRegistry::Value* Stored(const std::string& name) const {
        return registry.Find(kKey, name);
    }
    // Renders the player's list as "+path" for included and "-path" for excluded entries, so a
    // whole list fits in one CHECK. For example, {exclude 1, "C:\\Music\\Live\\"} becomes
    // "-C:\\Music\\Live\\".
    std::vector<std::string> Paths() {
        std::vector<std::string> paths;
        for (const DirEntry& entry : player.GetDirectories()) {
            paths.push_back((entry.exclude ? "-" : "+") + std::string(entry.path));
        }
        return paths;
    }
};

// Zeroes the whole entry before copying the path, so the bytes after the terminator are fixed.
// Entries are stored as raw binary of sizeof(DirEntry) and read back with memcpy. The path must
// fit entry.path.
DirEntry Directory(int exclude, const char* path) {
    DirEntry entry;
    std::memset(&entry, 0, sizeof(entry));
    entry.exclude = exclude;
    std::strcpy(entry.path, path);
    return entry;
}

}  // namespace

TEST_CASE("first run: the defaults stand, the failure is logged and nothing is created") {
    CCapturedLog log;
    SettingsEngine engine;
    // With nothing stored, LoadSettings returns 0 and every field keeps its default.
    CHECK(engine.player.LoadSettings() == 0);
    CFakePlayer& p = engine.player;
    CHECK(p.GetSettings().enabled == 1);
    CHECK(p.GetSettings().proxyPort == 8080);
    CHECK(p.GetSettings().showUpgradeInfo == 1);
    CHECK(p.GetSettings().allowCache == 1);
    // One sum covers the seven switches that default to off.
    CHECK(p.GetSettings().useProxy + p.GetSettings().useProxyAuth +
              p.GetSettings().forceConnection + p.GetSettings().logSubmissions +
              p.GetSettings().forceCache + p.GetSettings().useKeepAlive +
              p.GetSettings().allowHttp ==
          0);
    // Concatenating the five texts gives an empty string only when each of them is empty.
    CHECK((p.GetSettings().username + p.GetSettings().password + p.GetSettings().proxyServer +
           p.GetSettings().proxyUser + p.GetSettings().proxyPass)
              .empty());
    CHECK(p.GetDirectories().empty());
    CHECK(p.Snapshot().submitHost == ZIMBLER_DEFAULT_SUBMIT_HOST);
    // Loading must neither create the key nor leave a key handle open.
    CHECK(engine.registry.m_keys.empty());
    CHECK(engine.registry.m_openKeys == 0);
    // 5 is the log level left when no debugoverride is stored; the debugoverride table below
    // expects it for 0 and 9.
    CHECK(Debug().m_threshold == 5);
}

TEST_CASE("stored values are read, and saved back with their types; read-only switches stay") {
    SettingsEngine engine;
    CFakeRegistry& r = engine.registry;
    r.SetString(kKey, "username", "listener");
    r.SetDword(kKey, "pluginenabled", 0);
    r.SetDword(kKey, "useproxy", 1);
    r.SetString(kKey, "proxyserver", "proxy.example");
    r.SetDword(kKey, "proxyport", 3128);
    r.SetDword(kKey, "useproxyauth", 1);
    r.SetString(kKey, "proxyuser", "proxyman");
    r.SetDword(kKey, "showupgradeinfo", 0);
    r.SetDword(kKey, "forceconnection", 1);
    r.SetDword(kKey, "logsubs", 1);
    r.SetDword(kKey, "forcecache", 1);
    r.SetDword(kKey, "allowcache", 0);
    r.SetDword(kKey, "usekeepalive", 1);
    // DWORD settings are taken as numbers whatever their stored type.
    const uint8_t allowHttp[4] = {1, 0, 0, 0};
    // The four bytes {1, 0, 0, 0} are expected to read back as allowHttp == 1.
    r.SetBinary(kKey, "allowhttp", allowHttp, sizeof(allowHttp));
    r.SetString(kKey, "submithost", "127.0.0.1");
    // The count says 3, but only slots 0 and 2 are written below.
    r.SetDword(kKey, "includedircount", 3);
    const DirEntry music = Directory(0, "C:\\Music\\");
    const DirEntry live = Directory(1, "C:\\Music\\Live\\");
    r.SetBinary(kKey, "includedir0", &music, sizeof(music));
    r.SetBinary(kKey, "includedir2", &live, sizeof(live));  // includedir1 is missing: skipped

    CFakePlayer& p = engine.player;
    // LoadSettings returns 1 once the key holds values, unlike the first run's 0.
    REQUIRE(p.LoadSettings() == 1);
    CHECK(p.GetSettings().username == "listener");
    CHECK(p.GetSettings().enabled == 0);
    CHECK(p.GetSettings().useProxy == 1);
    CHECK(p.GetSettings().proxyServer == "proxy.example");
    CHECK(p.GetSettings().proxyPort == 3128);
    CHECK(p.GetSettings().useProxyAuth == 1);
    CHECK(p.GetSettings().proxyUser == "proxyman");
    CHECK(p.GetSettings().showUpgradeInfo == 0);
    CHECK(p.GetSettings().forceConnection == 1);
    CHECK(p.GetSettings().logSubmissions == 1);
    CHECK(p.GetSettings().forceCache == 1);
    CHECK(p.GetSettings().allowCache == 0);
    CHECK(p.GetSettings().useKeepAlive == 1);
    CHECK(p.GetSettings().allowHttp == 1);
    CHECK(p.Snapshot().submitHost == "127.0.0.1");
    // The missing slot 1 is skipped, so two entries come back in slot order: slot 0 included, slot
    // 2 excluded.
    CHECK(engine.Paths() == std::vector<std::string>{"+C:\\Music\\", "-C:\\Music\\Live\\"});

    EditSettings(p, [&](ZimblerSettings& s) {
        s.username = "other";
        s.proxyPort = 80;
        s.logSubmissions = 0;
        s.allowCache = 1;
    });
    // The edit changes four fields. Only username and proxyport are checked as rewritten; logsubs
    // and allowcache are checked as kept.
    p.SaveSettings();
    // Text settings are written back as strings and numbers as DWORDs, whatever type they were
    // read with.
    CHECK(engine.Stored("username")->type == kRegSz);
    CHECK(r.Dword(kKey, "proxyport") == 80);
    CHECK(engine.Stored("proxyport")->type == kRegDword);
    // Unchanged here, the stored list is left as it was.
    CHECK(engine.Stored("includedir1") == nullptr);
    // The count stays 3 although only two entries were loaded, because the list was not rewritten.
    CHECK(r.Dword(kKey, "includedircount") == 3);
    // Set by hand, never written: they survive any save.
    CHECK(r.Dword(kKey, "logsubs") == 1);
    CHECK(r.Dword(kKey, "allowcache") == 0);
    // submithost keeps the string value it was given by hand.
    CHECK(engine.Stored("submithost")->type == kRegSz);
    // Saving does not create debugoverride.
    CHECK(engine.Stored("debugoverride") == nullptr);

    // Assigning the fake registry copies its stored values, so a new engine reading them acts as a
    // restart.
    SettingsEngine again;
    again.registry = r;
    REQUIRE(again.player.LoadSettings() == 1);
    CHECK(again.player.GetSettings().username == "other");
    CHECK(again.Paths() == std::vector<std::string>{"+C:\\Music\\", "-C:\\Music\\Live\\"});
    // After the loads and the save, every key that was opened has been closed again.
    CHECK(r.m_openKeys == 0);
}

TEST_CASE("two players of one user: the one closed last keeps what the other changed") {
    // The 32-bit and the 64-bit player share the key, each engine saving at its shut-down.
    const std::string oldDigest = PasswordDigest("old secret");
    const std::string newDigest = PasswordDigest("new secret");
    // Round false starts from an older version's values; round true starts from an empty registry.
    for (bool firstRun : {false, true}) {
        CAPTURE(firstRun);
        CTempDir dir;
        CFakeRegistry registry;
        CFakeCredentials credentials;
        CPlatform platform;
        platform.registry = &registry;
        platform.credentials = &credentials;
        if (!firstRun) {
            registry.SetString(kKey, "username", "old");
            registry.SetString(kKey, "password", oldDigest);  // an older version's plain value
            const DirEntry music = Directory(0, "C:\\Music\\");
            registry.SetBinary(kKey, "includedir0", &music, sizeof(music));
            registry.SetDword(kKey, "includedircount", 1);
        }
        // Both players share one platform, so they read and write the same fake registry.
        CFakePlayer closedLast(platform);
        CFakePlayer changed(platform);
        // Both load before either changes anything, so each begins from the same stored state.
        for (CFakePlayer* player : {&closedLast, &changed}) {
            CZimblerProbe::SetFolders(*player, WorkingDir(dir), WorkingDir(dir));
            player->LoadSettings();
        }
        // A new account, a directory and Disable in one player's dialog; its Save.
        EditSettings(changed, [&](ZimblerSettings& s) {
            s.username = "new";
            s.password = newDigest;
        });
        changed.SetDirectories({Directory(0, "C:\\Music\\"), Directory(1, "C:\\Music\\Spoken\\")});
        changed.Disable();
        changed.SaveSettings();
        // The other player changes only the proxy port, then closes after it.
        EditSettings(closedLast, [&](ZimblerSettings& s) { s.proxyPort = 3128; });
        // closedLast saves after changed. The checks below expect changed's account, list and
        // Disable to survive next to closedLast's port, so this save must not write back the
        // values closedLast loaded earlier.
        closedLast.SaveSettings();
        closedLast.StopZimbling();

        // A fresh engine reads what the two saves left behind.
        SettingsEngine next;
        next.registry = registry;
        REQUIRE(next.player.LoadSettings() == 1);
        const ZimblerSettings stored = next.player.GetSettings();
        CHECK(stored.username == "new");
        CHECK(stored.password == newDigest);
        // Disable in the other player is stored as enabled 0.
        CHECK(stored.enabled == 0);
        CHECK(stored.proxyPort == 3128);
        CHECK(next.Paths() == std::vector<std::string>{"+C:\\Music\\", "-C:\\Music\\Spoken\\"});
        // The password that was read as a plain string comes back stored as binary, the protected
        // form.
        CHECK(next.Stored("password")->type == kRegBinary);
    }
}

namespace {

// Two accounts of one length, long enough to live on the heap: a copy taken while one replaces
// the other could mix them.
const std::string kAccountA(64, 'a');
// A 64-character account of 'b' characters: the other value the saver thread writes.
const std::string kAccountB(64, 'b');

// The dialog's Save, again and again, on a thread of its own.
struct CSaver {
    // Not owned: it points at the test engine's player, which outlives the thread.
    CFakePlayer* player = nullptr;
    // Written by the test thread and polled by the saver before each edit, so it is atomic.
    std::atomic<int> stop{0};
    // Counted by the saver so the test keeps claiming until at least 20 saves have overlapped with
    // its claims.
    std::atomic<int> saves{0};
};

// Thread entry in the void* form that CThread::Start takes. It alternates accounts: an even i
// writes kAccountB and an odd i writes kAccountA. Each round edits, then saves, then counts the
// save.
unsigned SaveUntilStopped(void* argument) {
    auto* saver = static_cast<CSaver*>(argument);
    for (int i = 0; !saver->stop; ++i) {
        EditSettings(*saver->player,
                     [&](ZimblerSettings& s) { s.username = i % 2 ? kAccountA : kAccountB; });
        saver->player->SaveSettings();
        ++saver->saves;
    }
    return 0;
}

}  // namespace

// The thread sanitizer build reports a claim that copies the settings unlocked.
TEST_CASE("a Save while the tick claims batches: each batch goes out under a whole account") {
    SettingsEngine engine;
    // Starts from a whole account, so claims made before the first save also match A.
    EditSettings(engine.player, [&](ZimblerSettings& s) { s.username = kAccountA; });
    CSaver saver;
    saver.player = &engine.player;
    CThread thread;
    REQUIRE(thread.Start(SaveUntilStopped, &saver));
    int claims = 0;
    int torn = 0;
    // Both bounds must be met: at least 200 claims and 20 saves, so claims and saves overlap.
    while (claims < 200 || saver.saves < 20) {
        std::vector<CSubmission> batch(1);
        ProtocolState claimed;
        // The claim copies the current settings into claimed, which is the copy the check below
        // inspects.
        REQUIRE(CZimblerProbe::BeginCacheSend(engine.player, batch, claimed));
        // A username that is neither account was copied while the other thread was replacing it.
        // The bool adds 0 or 1.
        torn += claimed.settings.username != kAccountA && claimed.settings.username != kAccountB;
        ++claims;
        // Each claim is ended before the next one begins.
        CZimblerProbe::EndCacheSend(engine.player);
    }
    // The stop flag is raised before Join so the saver loop can exit; Join must return within
    // 10000.
    saver.stop = 1;
    REQUIRE(thread.Join(10000));
    CHECK(torn == 0);
}

TEST_CASE("texts as long as the dialog accepts come back after a restart") {
    SettingsEngine engine;
    EditSettings(engine.player, [&](ZimblerSettings& s) {
        // 259 characters in each of the three texts. Each must survive a save and a fresh load
        // without being cut.
        s.username = std::string(259, 'u');
        s.proxyServer = std::string(259, 'p');
        s.proxyUser = std::string(259, 'q');
    });
    engine.player.SaveSettings();
    SettingsEngine again;
    again.registry = engine.registry;
    REQUIRE(again.player.LoadSettings() == 1);
    CHECK(again.player.GetSettings().username == std::string(259, 'u'));
    CHECK(again.player.GetSettings().proxyServer == std::string(259, 'p'));
    CHECK(again.player.GetSettings().proxyUser == std::string(259, 'q'));
}

TEST_CASE("the older directory list is converted and its values deleted") {
    const struct {
        uint32_t count;
        int includeExclude;  // -1: absent
        std::vector<const char*> stored;
        std::vector<std::string> expected;
    } rows[] = {
        {2, 1, {"C:\\MUSIC", "D:\\SONGS\\"}, {"+C:\\MUSIC\\", "+D:\\SONGS\\"}},
        {2, 0, {"C:\\MUSIC", "D:\\SONGS\\"}, {"-C:\\MUSIC\\", "-D:\\SONGS\\"}},
        {3, -1, {"C:\\MUSIC"}, {"-C:\\MUSIC\\"}},
        {3, 1, {"C:\\A", "", "C:\\C"}, {"+C:\\A\\"}},
    };
    for (const auto& row : rows) {
        CAPTURE(row.stored.size());
        SettingsEngine engine;
        // dircount, dirincludeexclude and dirN are the older list's values. includedircount and
        // includedirN, written below, are the current form.
        engine.registry.SetDword(kKey, "dircount", row.count);
        // When dirincludeexclude is 1, each entry is included; when it is 0 or absent, each is
        // excluded. An entry without a trailing backslash gains one, so "C:\\MUSIC" becomes
        // "C:\\MUSIC\\". In the last row the empty dir1 ends the list, so "C:\\C" is not
        // converted.
        if (row.includeExclude >= 0) {
            engine.registry.SetDword(kKey, "dirincludeexclude", uint32_t(row.includeExclude));
        }
        for (size_t i = 0; i < row.stored.size(); ++i) {
            engine.registry.SetString(kKey, "dir" + std::to_string(i), row.stored[i]);
        }
        // An entry of the current storage is ignored while the older one is present.
        const DirEntry ignored = Directory(0, "E:\\");
        engine.registry.SetBinary(kKey, "includedir0", &ignored, sizeof(ignored));
        engine.registry.SetDword(kKey, "includedircount", 1);

        REQUIRE(engine.player.LoadSettings() == 1);
        CHECK(engine.Paths() == row.expected);
        // The older values are deleted during the load itself.
        CHECK(engine.Stored("dircount") == nullptr);
        CHECK(engine.Stored("dirincludeexclude") == nullptr);
        // Only as many dirN values are checked as entries came out. In the last row, dir2 lies
        // beyond that range and is not checked.
        for (size_t i = 0; i < row.expected.size(); ++i) {
            CHECK(engine.Stored("dir" + std::to_string(i)) == nullptr);
        }
        // Stored at once: an engine that loads next, with no save in between, sees the list.
        SettingsEngine next;
        next.registry = engine.registry;
        REQUIRE(next.player.LoadSettings() == 1);
        CHECK(next.Paths() == row.expected);

        // Saving writes the converted list in the current form, with its count.
        engine.player.SaveSettings();
        CHECK(engine.registry.Dword(kKey, "includedircount") == row.expected.size());
    }
}

TEST_CASE("the older directory list stays while its conversion cannot be stored") {
    SettingsEngine engine;
    CFaults faults;
    engine.registry.faults = &faults;
    // The older values are written before the fault is armed, so the setup itself is not affected.
    engine.registry.SetDword(kKey, "dircount", 1);
    engine.registry.SetString(kKey, "dir0", "C:\\MUSIC");
    // Armed before the load, so the writes the conversion makes fail.
    faults.Arm("registry.SetValue", 1, CFaults::Mode::FromThenOn);
    REQUIRE(engine.player.LoadSettings() == 1);
    // The converted list is still used in memory for this run.
    CHECK(engine.Paths() == std::vector<std::string>{"-C:\\MUSIC\\"});
    // Because the converted list could not be stored, the older values are kept for the next load.
    CHECK(engine.Stored("dircount") != nullptr);
    CHECK(engine.Stored("dir0") != nullptr);

    // With writes working again, the next engine converts the same list and deletes dir0.
    engine.registry.faults = nullptr;
    SettingsEngine next;
    next.registry = engine.registry;
    REQUIRE(next.player.LoadSettings() == 1);
    CHECK(next.Paths() == std::vector<std::string>{"-C:\\MUSIC\\"});
    CHECK(next.Stored("dir0") == nullptr);
}

TEST_CASE("saving 3 directories after 30 were stored") {
    SettingsEngine engine;
    for (int i = 0; i < 30; ++i) {
        const DirEntry entry = Directory(0, ("C:\\D" + std::to_string(i) + "\\").c_str());
        engine.registry.SetBinary(kKey, "includedir" + std::to_string(i), &entry, sizeof(entry));
    }
    engine.registry.SetDword(kKey, "includedircount", 30);
    REQUIRE(engine.player.LoadSettings() == 1);
    // All 30 stored entries load.
    CHECK(engine.player.GetDirectories().size() == 30);

    engine.player.SetDirectories(
        {Directory(0, "C:\\A\\"), Directory(1, "C:\\A\\B\\"), Directory(0, "D:\\")});
    engine.player.SaveSettings();
    // With 3 entries saved, the checks expect slots 0 to 2 rewritten, slots 3 to 24 deleted, and
    // slots 25 to 29 still present.
    CHECK(engine.registry.Dword(kKey, "includedircount") == 3);
    for (int i = 0; i < 30; ++i) {
        CAPTURE(i);
        CHECK((engine.Stored("includedir" + std::to_string(i)) != nullptr) == (i < 3 || i >= 25));
    }
    DirEntry second;
    // The stored bytes of slot 1 are copied back into a DirEntry to check the raw binary layout of
    // the second entry.
    std::memcpy(&second, engine.Stored("includedir1")->data.data(), sizeof(second));
    CHECK(second.exclude == 1);
    CHECK(std::string(second.path) == "C:\\A\\B\\");

    SettingsEngine again;
    again.registry = engine.registry;
    REQUIRE(again.player.LoadSettings() == 1);
    // Slots 25 to 29 are still stored, but the count of 3 limits the reload to the new list.
    CHECK(again.Paths() == std::vector<std::string>{"+C:\\A\\", "-C:\\A\\B\\", "+D:\\"});
}

TEST_CASE("debugoverride sets the log's level only from 1 to 8") {
    // Each pair gives the stored value and the expected level. 1 and 8 are applied; 0 and 9 leave
    // the default 5.
    for (const auto& row : {std::pair<uint32_t, int>{0, 5}, {1, 1}, {8, 8}, {9, 5}}) {
        CAPTURE(row.first);
        CCapturedLog log;
        SettingsEngine engine;
        engine.registry.SetDword(kKey, "debugoverride", row.first);
        REQUIRE(engine.player.LoadSettings() == 1);
        CHECK(Debug().m_threshold == row.second);
    }
}

TEST_CASE("credentials are stored protected; a plain older value is used and protected on save") {
    // A 32-character hex text, stored as a plain string the way an older version wrote it.
    const std::string digest = "5f4dcc3b5aa765d61d8327deb882cf99";
    SettingsEngine engine;
    engine.registry.SetString(kKey, "password", digest);
    engine.registry.SetString(kKey, "proxypass", "hunter2");
    REQUIRE(engine.player.LoadSettings() == 1);
    CHECK(engine.player.GetSettings().password == digest);
    CHECK(engine.player.GetSettings().proxyPass == "hunter2");

    // The save rewrites both credentials in protected form.
    engine.player.SaveSettings();
    for (const auto& secret :
         {std::pair<const char*, std::string>{"password", digest}, {"proxypass", "hunter2"}}) {
        CAPTURE(std::string(secret.first));
        const CFakeRegistry::Value* stored = engine.Stored(secret.first);
        REQUIRE(stored != nullptr);
        CHECK(stored->type == kRegBinary);
        // The plain text must not appear anywhere in the stored bytes.
        const std::string bytes(stored->data.begin(), stored->data.end());
        CHECK(bytes.find(secret.second) == std::string::npos);
    }

    // The protected values must read back to the same texts after a restart.
    SettingsEngine again;
    again.registry = engine.registry;
    REQUIRE(again.player.LoadSettings() == 1);
    CHECK(again.player.GetSettings().password == digest);
    CHECK(again.player.GetSettings().proxyPass == "hunter2");

    SUBCASE("a value protected for someone else is not used") {
        const uint8_t foreign[] = {1, 2, 3, 4, 5};
        // These bytes are not in a form the fake credentials can unprotect.
        again.registry.SetBinary(kKey, "password", foreign, sizeof(foreign));
        // Clearing the in-memory password first means an empty result shows that the stored value
        // was dropped, not that the old one was kept.
        EditSettings(again.player, [&](ZimblerSettings& s) { s.password.clear(); });
        REQUIRE(again.player.LoadSettings() == 1);
        CHECK(again.player.GetSettings().password.empty());
    }
    SUBCASE("when protection fails nothing is written in the clear") {
        SettingsEngine failing;
        // With protection failing, the password is not written at all, while username is still
        // saved: the save carries on past the failure.
        failing.credentials.m_fail = true;
        EditSettings(failing.player, [&](ZimblerSettings& s) { s.password = digest; });
        failing.player.SaveSettings();
        CHECK(failing.Stored("password") == nullptr);
        CHECK(failing.Stored("username") != nullptr);
    }
}

TEST_CASE("Disable puts back the submithost value when set, else the build's default") {
    for (const char* host : {"", "127.0.0.1"}) {
        CAPTURE(std::string(host));
        SettingsEngine engine;
        engine.registry.SetString(kKey, "submithost", host);
        REQUIRE(engine.player.LoadSettings() == 1);
        // An empty stored submithost falls back to ZIMBLER_DEFAULT_SUBMIT_HOST.
        const std::string expected = *host ? host : ZIMBLER_DEFAULT_SUBMIT_HOST;
        CHECK(engine.player.Snapshot().submitHost == expected);
        // The host in the protocol state is changed to something else; Disable must restore the
        // expected one.
        ProbeState(engine.player).submitHost = "post2.example";
        engine.player.Disable();
        CHECK(engine.player.Snapshot().submitHost == expected);
        engine.player.SaveSettings();
        CHECK(engine.registry.Find(kKey, "submithost")->data.size() == std::strlen(host) + 1);
    }
}

TEST_CASE("submithost set by hand survives any save; the Server box's choice is stored") {
    SettingsEngine engine;
    engine.registry.SetString(kKey, "submithost", "127.0.0.1");
    // An engine that never read the value (a first run, a tool writing the account) saves.
    engine.player.SaveSettings();
    CHECK(engine.registry.Find(kKey, "submithost")->data.size() == 10);
    REQUIRE(engine.player.LoadSettings() == 1);
    engine.player.SetServer("stats.example.org");
    engine.player.SaveSettings();
    // sizeof on the literal counts the terminator: 17 characters plus 1, 18 bytes.
    CHECK(engine.registry.Find(kKey, "submithost")->data.size() == sizeof("stats.example.org"));
    engine.player.SetServer("");
    engine.player.SaveSettings();
    // Choosing nothing in the Server box stores an empty string of 1 byte.
    CHECK(engine.registry.Find(kKey, "submithost")->data.size() == 1);
}

TEST_CASE("a whole address from the Server box has a value of its own; submithost stays a host") {
    SettingsEngine engine;
    const auto text = [&](const char* name) {
        const CFakeRegistry::Value* value = engine.Stored(name);
        // Returns the stored bytes, terminator included, or "(none)" when the value is absent.
        return value ? std::string(value->data.begin(), value->data.end()) : "(none)";
    };
    engine.player.SetServer("https://stats.example.org:8443/hs");
    engine.player.SaveSettings();
    // 33 characters plus the terminator give 34 bytes.
    CHECK(text("submitaddress") == std::string("https://stats.example.org:8443/hs", 34));
    // Earlier versions take submithost for a host to reach in plain HTTP: it is left empty.
    CHECK(text("submithost") == std::string("", 1));

    SettingsEngine next;
    // Only the stored keys are copied into the new engine.
    next.registry.m_keys = engine.registry.m_keys;
    REQUIRE(next.player.LoadSettings() == 1);
    // The settings keep the whole address, while the snapshot holds it split: host, port 8443,
    // secure 1 for https, and path "/hs".
    CHECK(next.player.GetSettings().submitHost == "https://stats.example.org:8443/hs");
    CHECK(next.player.Snapshot().submitHost == "stats.example.org");
    CHECK(next.player.Snapshot().submitPort == 8443);
    CHECK(next.player.Snapshot().submitSecure == 1);
    CHECK(next.player.Snapshot().submitPath == "/hs");

    // Back to a host name: the address goes, submithost holds the host.
    engine.player.SetServer("stats.example.org");
    engine.player.SaveSettings();
    // submitaddress is emptied to a 1-byte string, not deleted.
    CHECK(text("submitaddress") == std::string("", 1));
    CHECK(text("submithost") == std::string("stats.example.org", 18));

    // A value set by hand that the Server box would refuse is not used.
    SettingsEngine byHand;
    byHand.registry.SetString(kKey, "submitaddress", "https://user@stats.example.org");
    byHand.registry.SetString(kKey, "submithost", "127.0.0.1");
    REQUIRE(byHand.player.LoadSettings() == 1);
    // With the hand-set address refused, the engine falls back to submithost and to a plain
    // connection.
    CHECK(byHand.player.Snapshot().submitHost == "127.0.0.1");
    CHECK(byHand.player.Snapshot().submitSecure == 0);
}

TEST_CASE("a typed password is stored as its digest; an empty one stays empty") {
    CHECK(PasswordDigest("hunter2") == "2ac2aa29a81a83c2ef5261b4c41a1278");
    // An empty password gives an empty text rather than a digest.
    CHECK(PasswordDigest("") == "");
}
