// A single play is in the cache file before its request leaves: a crash at any step of its life
// loses nothing, and it goes twice only when the crash falls between the service's OK and its
// removal. One cache file has one writer in a process, even with a released engine's request
// still running.
#include <doctest/doctest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "diagnostics/Debug.h"
#include "support/FakePlayer.h"
#include "support/FakeRegistry.h"
#include "support/FakeSystemFacts.h"
#include "support/FaultyFileSystem.h"
#include "support/FixtureModule.h"
#include "support/ProtocolEngine.h"
#include "support/ZimblerProbe.h"

namespace {

ModuleHandle const kWriteAheadModule = reinterpret_cast<ModuleHandle>(0x10000000);

CSubmission SinglePlay(const std::string& artist) {
    CSubmission record;
    record.Set(artist, "Title", "", "200", "c:\\m.mp3", "");
    record.SetPlayedNow();
    return record;
}

std::vector<std::string> ArtistsInFile(const std::string& folder) {
    CCacheManager cache;
    cache.Load(folder, "");
    std::vector<std::string> artists;
    for (int i = 0; i < cache.GetCount(); ++i) {
        artists.push_back(cache.GetAt(i).GetArtist());
    }
    return artists;
}

// Plays the service took: sent whole and answered "OK", whether or not the client read that.
int AcceptedByService(CFakeHttpClient& http, const std::string& artist) {
    int accepted = 0;
    for (const CRecordedRequest& request : http.Requests()) {
        accepted += request.delivered && request.status == 200 &&
                    request.answer.compare(0, 2, "OK") == 0 && !request.bodies.empty() &&
                    request.bodies.back().find("=" + artist + "&") != std::string::npos;
    }
    return accepted;
}

// One single play's life, the process dying at the `crashAt`th call of the disk or the network
// (0: never): from that call on nothing reaches either. The plan's calls in order come back in
// `calls`.
void LiveOnePlay(const CScriptedAnswer& answer, int crashAt, const std::string& folder,
                 CFakeHttpClient& http, std::vector<std::string>& calls) {
    CFaults faults;
    if (crashAt > 0) {
        faults.Arm("", crashAt, CFaults::Mode::FromThenOn);
    }
    CFaultyFileSystem files(faults, false);
    CManualClock clock;
    CScopedClock scopedClock(clock);
    CFakeConnectionSystem connection;
    CFakeQuestions questions;
    http.faults = &faults;
    http.Script("POST", {answer});
    CPlatform platform;
    platform.http = &http;
    platform.connection = &connection;
    platform.questions = &questions;
    {
        CScopedFileSystem installed(files);
        CProtocolEngine engine(platform);
        CZimblerProbe::Cache(engine).Load(folder, "");
        engine.Handshaken();
        CZimblerProbe::SubmitSong(engine, SinglePlay("Single"));
        REQUIRE(engine.WaitForRequests());
        engine.Shutdown();
    }
    http.faults = nullptr;
    calls = faults.Sequence();
}

}  // namespace

TEST_CASE("a crash at any step of a single play's life: never lost, twice only after the OK") {
    struct Row {
        const char* what;
        CScriptedAnswer answer;
        bool accepted;
    };
    const Row rows[] = {
        {"accepted", {200, "OK\nINTERVAL 0\n"}, true},
        {"refused", {200, "FAILED Try later\n"}, false},
        {"server down", {503, ""}, false},
    };
    for (const Row& row : rows) {
        const std::string what = row.what;
        CAPTURE(what);
        std::vector<std::string> calls;
        {
            CTempDir dir;
            CFakeHttpClient http;
            LiveOnePlay(row.answer, 0, WorkingDir(dir), http, calls);
            // Without a crash: sent once, and cached only when the service did not take it.
            CHECK(AcceptedByService(http, "Single") == (row.accepted ? 1 : 0));
            CHECK(ArtistsInFile(WorkingDir(dir)).size() == (row.accepted ? 0u : 1u));
        }
        // The play is on disk once the file holding it took the cache file's place; the service
        // takes it at the send; it leaves the file at the last disk step.
        const auto written = std::find(calls.begin(), calls.end(), "file.Replace");
        const auto send = std::find(calls.begin(), calls.end(), "http.SendRequest");
        REQUIRE(send != calls.end());
        REQUIRE(written < send);  // written ahead: the disk came first
        const int onDisk = int(written - calls.begin()) + 1;
        const int accepting = int(send - calls.begin()) + 1;
        int removal = int(calls.size());
        while (removal > 0 && calls[removal - 1].compare(0, 5, "file.") != 0) {
            --removal;
        }
        for (int crashAt = 1; crashAt <= int(calls.size()); ++crashAt) {
            CAPTURE(crashAt);
            CAPTURE(calls[crashAt - 1]);
            CTempDir dir;
            CFakeHttpClient http;
            std::vector<std::string> ignored;
            LiveOnePlay(row.answer, crashAt, WorkingDir(dir), http, ignored);
            // What the next start would send, and what the service has.
            const std::vector<std::string> cached = ArtistsInFile(WorkingDir(dir));
            const int copies = int(cached.size()) + AcceptedByService(http, "Single");
            // A crash before the play reached the disk ends it where it lived, in memory; it is
            // never sent then either.
            CHECK(copies >= (crashAt > onDisk ? 1 : 0));
            CHECK(copies <= (row.accepted && crashAt > accepting && crashAt <= removal ? 2 : 1));
        }
    }
}

TEST_CASE("a play in flight is in the file, but neither counted nor picked for a batch") {
    CTempDir dir;
    CProtocolFixture fixture;
    fixture.http.HoldSends();
    fixture.http.Script("POST", {{200, "OK\nINTERVAL 0\n"}});
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::Cache(engine).Load(WorkingDir(dir), "");
    engine.Handshaken();
    CZimblerProbe::SubmitSong(engine, SinglePlay("Flying"));
    CEvent pause;
    for (int i = 0; i < 5000 && fixture.http.BlockedSends() < 1; ++i) {
        pause.Wait(2);
    }
    REQUIRE(fixture.http.BlockedSends() == 1);
    CHECK(ArtistsInFile(WorkingDir(dir)) == std::vector<std::string>{"Flying"});
    CHECK(engine.GetStatusText().compare(0, 25, "Cached Files\t0 (0 Bytes)\r") == 0);
    // Not sent until the service says so: the listener's export lists it.
    CHECK(engine.ExportUnsentPlays(dir.File("unsent.txt")) == 1);
    // A batch would send it a second time while its own request runs.
    fixture.clock.Advance(60000);
    CZimblerProbe::ClearCache(engine);
    CHECK(fixture.http.Requests().size() == 1);
    // The next play does not wait behind it, as it never waited behind a request.
    CZimblerProbe::SubmitSong(engine, SinglePlay("Next"));
    for (int i = 0; i < 5000 && fixture.http.BlockedSends() < 2; ++i) {
        pause.Wait(2);
    }
    CHECK(fixture.http.BlockedSends() == 2);
    fixture.http.ReleaseSends();
    REQUIRE(engine.WaitForRequests());
    CHECK(ArtistsInFile(WorkingDir(dir)).empty());
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 0);
}

namespace {

std::atomic<int> g_released{0};

// Time set by hand, and ticks only when the test makes them: the time-updater threads wait until
// they are stopped.
class CStillClock : public CManualClock {
  public:
    void Pause(CEvent& wake, uint32_t) override { wake.Wait(60000); }
};

void DeleteReleased(CZimbler* engine) {
    delete static_cast<CFakePlayer*>(engine);
    ++g_released;
}

}  // namespace

TEST_CASE("a released engine's late answer keeps the plays a live engine cached meanwhile") {
    // The listener turns the plug-in off and on while a play waits for its answer: the player
    // releases one plug-in object and creates another in the same process.
    struct Row {
        const char* what;
        bool aborted;  // the release cut the exchange off, or its answer came after all
        std::vector<std::string> left;
    };
    const Row rows[] = {
        {"cut off by the release", true, {"Q1", "Q2", "Late"}},
        {"answered OK after the release", false, {"Q1", "Q2"}},
    };
    for (const Row& row : rows) {
        const std::string what = row.what;
        CAPTURE(what);
        CTempDir moduleDir, appData;
        CProtocolFixture fixture;
        CStillClock clock;
        CScopedClock stillClock(clock);
        fixture.http.Script("POST", {{200, "OK\nINTERVAL 0\n"}});
        CFakeRegistry registry;
        CFakeCredentials credentials;
        CFixtureModule module;
        CFakeSystemFacts system;
        const std::string folder = WorkingDir(appData);
        system.m_localAppData = folder.substr(0, folder.size() - 1);
        CPlatform platform = fixture.Platform();
        platform.registry = &registry;
        platform.credentials = &credentials;
        platform.module = &module;
        platform.system = &system;
        const std::string startPath = WorkingDir(moduleDir) + "wmp_zimbler.dll";

        g_released = 0;
        auto* released = new CFakePlayer(platform);
        released->StartZimbling(startPath, kWriteAheadModule);
        EditSettings(*released, [](ZimblerSettings& s) {
            s.username = "joe";
            s.password = "5f4dcc3b5aa765d61d8327deb882cf99";
        });
        CZimblerProbe::EditLocked(*released, [](ProtocolState& state) {
            state.handshakeComplete = 1;
            state.challengeResponse = "0123456789abcdef0123456789abcdef";
            state.submitHost = "post.example.org";
            state.submitPath = "/protocol_1.1";
        });
        fixture.http.HoldSends();
        CZimblerProbe::SubmitSong(*released, SinglePlay("Late"));
        CEvent pause;
        for (int i = 0; i < 5000 && fixture.http.BlockedSends() < 1; ++i) {
            pause.Wait(2);
        }
        REQUIRE(fixture.http.BlockedSends() == 1);
        released->StopZimbling();
        released->StopTimeUpdater();
        if (row.aborted) {
            released->AbortRequests();
        }
        released->DeleteWhenRequestsEnd(DeleteReleased);

        {
            CFakePlayer live(platform);
            live.StartZimbling(startPath, kWriteAheadModule);
            CZimblerProbe::CacheSong(live, SinglePlay("Q1"));
            CZimblerProbe::CacheSong(live, SinglePlay("Q2"));
            fixture.http.ReleaseSends();
            for (int i = 0; i < 5000 && g_released == 0; ++i) {
                pause.Wait(2);
            }
            REQUIRE(g_released == 1);
            CHECK(ArtistsInFile(DataDir(appData)) == row.left);
            CHECK(CZimblerProbe::Cache(live).GetCount() == int(row.left.size()));
            live.StopZimbling();
            live.Shutdown();
        }
        Debug().Close();
    }
}
