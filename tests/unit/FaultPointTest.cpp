// The whole life of the engine, once per fault point: start, first-run settings, handshake, plays,
// single submissions, a batch, settings saved from the dialog, shutdown with requests in flight,
// and the next start that reads it all back and sends the cache, with one call of one seam failing
// in each run. After every run: no play lost, no flag left set, no handle left open, no secret
// stored or sent in the clear.
#ifndef _WIN32  // native only: hundreds of runs, and the thread-start hook of the native threads

#include <doctest/doctest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diagnostics/Debug.h"
#include "engine/ConfigDialog.h"
#include "native/ThreadStartHook.h"
#include "protocol/MD5.h"
#include "support/FakeConnectionSystem.h"
#include "support/FakeHttpClient.h"
#include "support/FakePlayer.h"
#include "support/FakeQuestions.h"
#include "support/FakeRegistry.h"
#include "support/FakeSystemFacts.h"
#include "support/Faults.h"
#include "support/FaultyFileSystem.h"
#include "support/FixtureModule.h"
#include "support/ManualClock.h"
#include "support/ZimblerProbe.h"

namespace {

ModuleHandle const kModule = reinterpret_cast<ModuleHandle>(0x10000000);
const char kAccountPassword[] = "acct-Secret-7";
const char kProxyPassword[] = "proxy-Secret-9";
const int kPlays = 5;

// Time set by hand; the time-updater thread sleeps until it is stopped, so the test alone ticks.
class CLifeClock : public CManualClock {
  public:
    void Pause(CEvent& wake, uint32_t) override { wake.Wait(60000); }
};

CFaults* g_threadFaults = nullptr;
bool ThreadMayStart() {
    return !g_threadFaults->Fails("thread.Start");
}

// What the configuration dialog's OK does with what the user typed.
class CLifeDialog : public IConfigDialog {
  public:
    int proxyPort = 3128;
    bool Exists() override { return false; }
    void Show() override {}
    bool Create(CZimbler& engine, WindowHandle) override {
        EditSettings(engine, [&](ZimblerSettings& s) {
            s.username = "joe";
            s.password = CMD5(kAccountPassword).GetHex();
            s.useProxy = 1;
            s.proxyServer = "proxy.example";
            s.proxyPort = proxyPort;
            s.useProxyAuth = 1;
            s.proxyUser = "proxyjoe";
            s.proxyPass = kProxyPassword;
        });
        engine.ResetHandshake();
        engine.SaveSettings();
        return true;
    }
    void Destroy() override {}
};

std::string Title(int play) {
    return "Play" + std::to_string(play);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CLife {
    CTempDir dir;
    CFaults& faults;
    CFaultyFileSystem files{faults, false};
    CLifeClock clock;
    CFakeRegistry registry;
    CFakeCredentials credentials;
    CFakeHttpClient http;
    CFakeConnectionSystem connection;
    CFakeQuestions questions;
    CLifeDialog dialog;
    CFixtureModule module;
    CFakeSystemFacts system;

    explicit CLife(CFaults& plan) : faults(plan) {
        for (CFaultable* fake :
             std::vector<CFaultable*>{&registry, &credentials, &http, &connection, &questions}) {
            fake->faults = &faults;
        }
        const std::string folder = WorkingDir(dir);
        system.m_localAppData = folder.substr(0, folder.size() - 1);
        // Every handshake offers a newer version, which the user goes to see: the questions seam
        // is called. A proxy on the way asks for its login first: so are the proxy options.
        http.Script("GET", {{200,
                             "UPDATE http://www.example.org/download\n0123456789abcdef\n"
                             "http://post.example.org/protocol_1.1\nINTERVAL 0\n"}});
        http.RequireProxyLogin("proxyjoe", kProxyPassword);
        questions.answer = kIdYes;
        files.failReads = true;
        // The second play is refused, so the third is cached behind it and both go as a batch.
        http.Script("POST", {{200, "OK\nINTERVAL 0\n"},
                             {200, "FAILED Try later\nINTERVAL 0\n"},
                             {200, "OK\nINTERVAL 0\n"}});
    }
    CPlatform Platform() {
        CPlatform p;
        p.registry = &registry;
        p.credentials = &credentials;
        p.questions = &questions;
        p.dialog = &dialog;
        p.http = &http;
        p.connection = &connection;
        p.module = &module;
        p.system = &system;
        return p;
    }

    void Run() {
        const int threadsBefore = LiveThreadCount();
        CScopedFileSystem installedFiles(files);
        CScopedClock installedClock(clock);
        g_threadFaults = &faults;
        SetThreadStartHook(ThreadMayStart);
        {
            CFakePlayer player(Platform());
            player.StartZimbling(WorkingDir(dir) + "wmp_zimbler.dll", kModule);
            Debug().m_threshold = logLevel;
            // A switch set by hand in the registry.
            CZimblerProbe::EditLocked(
                player, [](ProtocolState& state) { state.settings.logSubmissions = 1; });
            player.Config();  // first run: the user fills in the account and the proxy
            for (int play = 1; play <= kPlays; ++play) {
                if (play == kPlays) {
                    dialog.proxyPort = 8081;
                    player.Config();    // saved again from the dialog
                    http.BlockSends();  // the service stops answering before the last play
                }
                player.Play(("c:\\music\\" + Title(play) + ".mp3").c_str(), "Artist",
                            Title(play).c_str(), "Album", 60);
                for (int tick = 0; tick < 5; ++tick) {
                    // A batch is due 15 seconds after the last one.
                    clock.Advance(tick < 4 ? 10000 : 16000);
                    player.TimerCallback();
                    // The last play's request waits for the answer that never comes: it must
                    // reach the service before the player closes, or the count of calls would
                    // depend on which came first.
                    WaitForRequests(player, play == kPlays ? 1 : 0);
                }
            }
            player.StopZimbling();
            player.Shutdown();
            // With the disk dead for good, what the player held when it closed is all there is.
            for (int i = 0; i < CZimblerProbe::Cache(player).GetCount(); ++i) {
                cachedInMemory.push_back(CZimblerProbe::Cache(player).GetAt(i).GetTitle());
            }
            handshakeInProgress = player.Snapshot().handshakeInProgress;
            cacheSendInProgress = player.Snapshot().cacheSendInProgress;
        }
        http.UnblockSends();
        {
            // The next start reads the stored settings and the cache file, and sends the cache.
            CFakePlayer player(Platform());
            player.StartZimbling(WorkingDir(dir) + "wmp_zimbler.dll", kModule);
            // The start's handshake ends before the log's level changes and before the first
            // tick, which would otherwise log it or find it done by chance: the seams must be
            // called the same number of times in every run.
            WaitForRequests(player);
            Debug().m_threshold = logLevel;
            for (int tick = 0; tick < 3; ++tick) {
                clock.Advance(20000);
                player.TimerCallback();
                WaitForRequests(player);
            }
            player.StopZimbling();
            player.Shutdown();
            handshakeInProgress += player.Snapshot().handshakeInProgress;
            cacheSendInProgress += player.Snapshot().cacheSendInProgress;
        }
        SetThreadStartHook(nullptr);
        Debug().Close();
        threadsLeft = LiveThreadCount() - threadsBefore;
    }
    // Until no request runs, or `blocked` requests wait on the service that stopped answering.
    void WaitForRequests(CZimbler& engine, int blocked = 0) {
        CEvent pause;
        for (int i = 0; i < 5000 && engine.RequestsRunning() &&
                        (blocked == 0 || http.BlockedSends() < blocked);
             ++i) {
            pause.Wait(2);
        }
    }

    // Every play was accepted (the service answered "OK" and the engine read that answer) or is
    // in the cache file; with the disk dead for good nothing can reach the file, so the plays must
    // at least be held in memory. A play sent and refused, or whose answer was not read, is safe
    // only in the cache.
    void CheckNoPlayLost(bool diskDead) {
        CCacheManager cache;
        cache.Load(DataDir(dir), "");
        std::vector<std::string> cached;
        for (int i = 0; i < cache.GetCount(); ++i) {
            cached.push_back(cache.GetAt(i).GetTitle());
        }
        const std::vector<CRecordedRequest> requests = http.Requests();
        for (int play = 1; play <= kPlays; ++play) {
            const std::string field = "]=" + Title(play) + "&";
            bool accepted = false;
            for (const CRecordedRequest& request : requests) {
                accepted |= request.AcceptedAndRead() && !request.bodies.empty() &&
                            request.bodies.back().find(field) != std::string::npos;
            }
            const std::vector<std::string>& held = diskDead ? cachedInMemory : cached;
            const bool inCache = std::find(held.begin(), held.end(), Title(play)) != held.end();
            CAPTURE(play);
            CHECK_MESSAGE((accepted || inCache),
                          (Title(play) + " was neither accepted nor kept in the cache"));
        }
    }

    // Neither password nor the account password's digest anywhere in the clear: files, registry,
    // requests (the proxy gets its own password through the option set for it, nowhere else).
    void CheckNoSecretInTheClear() {
        const std::string digest = CMD5(kAccountPassword).GetHex();
        std::vector<std::pair<std::string, std::string>> places;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
            if (entry.is_directory()) {
                continue;
            }
            places.push_back({entry.path().filename().string(), ReadAll(entry.path().string())});
        }
        for (const auto& key : registry.m_keys) {
            for (const auto& value : key.second) {
                places.push_back({"registry " + value.first,
                                  std::string(value.second.data.begin(), value.second.data.end())});
            }
        }
        for (const CRecordedRequest& request : http.Requests()) {
            std::string seen = request.object + request.proxyUser + request.proxyName;
            for (size_t i = 0; i < request.bodies.size(); ++i) {
                seen += request.headers[i] + request.bodies[i];
            }
            places.push_back({request.verb + " " + request.object, seen});
        }
        for (const auto& place : places) {
            CAPTURE(place.first);
            for (const std::string& secret :
                 {std::string(kAccountPassword), std::string(kProxyPassword), digest}) {
                CHECK(place.second.find(secret) == std::string::npos);
            }
        }
    }

    void CheckInvariants(bool diskDead = false) {
        CheckNoPlayLost(diskDead);
        CheckNoSecretInTheClear();
        CHECK(handshakeInProgress == 0);
        CHECK(cacheSendInProgress == 0);
        CHECK(http.OpenHandles() == 0);
        CHECK(http.BadCloses() == 0);
        CHECK(http.UsesAfterClose() == 0);
        CHECK(registry.m_openKeys == 0);
        CHECK(registry.m_badHandles == 0);
        CHECK(files.OpenFiles() == 0);
        CHECK(threadsLeft == 0);
    }

    // Errors only while faults are counted: each flushed line would be a fault point.
    int logLevel = 9;
    std::vector<std::string> cachedInMemory;
    // Flags left set, summed over both players.
    int handshakeInProgress = 0;
    int cacheSendInProgress = 0;
    // Threads started and not ended, once both players are gone.
    int threadsLeft = 0;
};

}  // namespace

TEST_CASE("a fault at every seam call: no play lost, no flag or handle left, no secret leaked") {
    {
        // Every line the engine can write is searched for secrets once.
        CFaults none;
        CLife life(none);
        life.logLevel = 1;
        life.Run();
        life.CheckInvariants();
    }
    // A run without faults counts the calls of each operation, and must itself be sound.
    CFaults counting;
    {
        CLife life(counting);
        life.Run();
        life.CheckInvariants();
        // It went through every stage: handshake, single plays, a batch, the stalled last play.
        CHECK(life.http.Requests().size() >= 5);
    }
    const std::map<std::string, int> calls = counting.AllCalls();
    int points = 0;
    for (const auto& operation : calls) {
        for (int call = 1; call <= operation.second + 1; ++call) {
            // Each call failing alone, then the operation dead from its first call on.
            const bool dead = call > operation.second;
            CFaults faults;
            faults.Arm(operation.first, dead ? 1 : call,
                       dead ? CFaults::Mode::FromThenOn : CFaults::Mode::Once);
            CAPTURE(operation.first);
            CAPTURE(call);
            CAPTURE(dead);
            CLife life(faults);
            life.Run();
            // With reading dead the disk still takes what is written: the file must hold them.
            // Without the user's data folder plays can only be held in memory, as with a dead
            // disk.
            life.CheckInvariants((dead && operation.first.compare(0, 5, "file.") == 0 &&
                                  operation.first.find("Read") == std::string::npos) ||
                                 operation.first == "file.CreateFolder");
            CHECK_MESSAGE(faults.ArmedCallCame(), ("the armed call never came: " + operation.first +
                                                   " call " + std::to_string(call)));
            ++points;
        }
    }
    std::printf("fault points tried: %d (%d operations)\n", points, int(calls.size()));
    for (const auto& operation : calls) {
        std::printf("  %-30s %d calls\n", operation.first.c_str(), operation.second);
    }
    CHECK(points > 100);
}

#endif
