// Request threads: ids, shutdown with exchanges in flight, and many answers at once.
#include <doctest/doctest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/CapturedLog.h"
#include "support/FakePlayer.h"
#include "support/FaultyFileSystem.h"
#include "support/ProtocolEngine.h"
#include "support/TempDir.h"
#include "support/ZimblerProbe.h"

namespace {

// The other fields of Set are the same for every record, so the tests tell plays apart by artist
// alone.
CSubmission Record(const std::string& artist) {
    CSubmission record;
    record.Set(artist, "Title", "", "200", "c:\\m.mp3", "");
    return record;
}

}  // namespace

TEST_CASE("request ids count every request from 0") {
    CProtocolFixture fixture;
    fixture.http.Script("GET", {{200, "UPTODATE\nc\nhttp://h/p\nINTERVAL 0\n"}});
    fixture.http.Script("POST", {{200, "OK\n"}});
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::DoHandshake(engine);
    // Each wait lets one request end before the next starts, so no two overlap.
    REQUIRE(engine.WaitForRequests());
    CZimblerProbe::SubmitSong(engine, Record("A"));
    REQUIRE(engine.WaitForRequests());
    CZimblerProbe::SubmitSong(engine, Record("B"));
    REQUIRE(engine.WaitForRequests());
    // The handshake and two plays took ids 0, 1 and 2, so the next id is 3.
    CHECK(engine.Snapshot().nextRequestId == 3);
    CHECK(fixture.http.Requests().size() == 3);
    // Both plays were answered OK, so neither stays in the cache.
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 0);
}

TEST_CASE("shutdown aborts exchanges in flight, keeps their plays and ends promptly") {
    CProtocolFixture fixture;
    // Every send is held, so the exchanges are still open when Shutdown runs.
    fixture.http.BlockSends();
    auto engine = std::make_unique<CProtocolEngine>(fixture.Platform());
    engine->Handshaken();
    CZimblerProbe::SubmitSong(*engine, Record("Single"));
    // SetPlayedNow gives the cached record a play time; ClearCache then starts a batch request for
    // it.
    CZimblerProbe::Cache(*engine).AddSubmission([] {
        CSubmission record = Record("Cached");
        record.SetPlayedNow();
        return record;
    }());
    CZimblerProbe::ClearCache(*engine);
    // Clearing the handshake state and backdating the last attempt lets DoHandshake start a third
    // request.
    ProbeState(*engine).handshakeComplete = 0;
    ProbeState(*engine).lastHandshakeAttempt = kLongAgoDate;
    CZimblerProbe::DoHandshake(*engine);
    CEvent pause;
    // Polls with short waits, at most 5000 of them, until all three sends are held.
    for (int i = 0; i < 5000 && fixture.http.BlockedSends() < 3; ++i) {
        pause.Wait(2);
    }
    REQUIRE(fixture.http.BlockedSends() == 3);

    const auto start = std::chrono::steady_clock::now();
    engine->Shutdown();
    const auto took = std::chrono::steady_clock::now() - start;
    // Shutdown must abort the held sends rather than wait for them to finish.
    CHECK(took < std::chrono::seconds(5));
    // The single play is cached, the batch kept, and no flag is left set.
    REQUIRE(CZimblerProbe::Cache(*engine).GetCount() == 2);
    // Single at index 1 shows the batch record stays first and the aborted play is appended after
    // it.
    CHECK(CZimblerProbe::Cache(*engine).GetAt(1).GetArtist() == "Single");
    CHECK(engine->Snapshot().cacheSendInProgress == 0);
    CHECK(engine->Snapshot().handshakeInProgress == 0);
    CHECK(fixture.http.OpenHandles() == 0);
    CHECK(fixture.http.BadCloses() == 0);
    // No request starts after shutdown; a play that would have gone is cached.
    ProbeState(*engine).handshakeComplete = 1;
    // Emptying the cache and marking the handshake done would let a running engine send the next
    // play at once.
    CZimblerProbe::Cache(*engine).RemoveAt(0);
    CZimblerProbe::Cache(*engine).RemoveAt(0);
    CZimblerProbe::SubmitSong(*engine, Record("Late"));
    // Still three requests: after Shutdown the late play started none and was cached instead.
    CHECK(fixture.http.Requests().size() == 3);
    CHECK(CZimblerProbe::Cache(*engine).GetCount() == 1);
    // The engine is destroyed only here, since Cache and Snapshot are read from it after Shutdown.
    engine.reset();
}

TEST_CASE("a seam that throws in a request thread: the play is cached once, no flag is left set") {
    // One row per request kind: the seam that throws, the status fixture.http answers with, and
    // the exception thrown.
    struct Row {
        const char* what;
        RequestType type;
        int status;
        const char* operation;
        std::exception_ptr thrown;
    };
    // clang-format off
    const Row rows[] = {
        {"a play whose send throws",            Submission,      200, "http.SendRequest",     std::make_exception_ptr(std::bad_alloc())},
        {"a handshake whose read throws",       Handshake,       200, "http.ReadFile",        std::make_exception_ptr(std::out_of_range("read"))},
        {"a batch whose status throws",         CacheSubmission, 200, "http.QueryStatusCode", std::make_exception_ptr(std::out_of_range("status"))},
        // The answer cached the play, then its save threw.
        {"a refused play whose caching throws", Submission,      503, "file.Open",            std::make_exception_ptr(std::bad_alloc())},
    };
    // clang-format on
    for (const Row& row : rows) {
        const std::string what = row.what;
        CAPTURE(what);
        CTempDir dir;
        CCapturedLog log;
        CFaults faults;
        CFaultyFileSystem files(faults, false);
        // File operations go through the faults-armed file system for the rest of the loop body.
        CScopedFileSystem installed(files);
        CProtocolFixture fixture;
        fixture.http.faults = &faults;
        fixture.http.Script("GET", {{row.status, "UPTODATE\nc\nhttp://h/p\nINTERVAL 0\n"}});
        fixture.http.Script("POST", {{row.status, "OK\n"}});
        CProtocolEngine engine(fixture.Platform());
        // Loading gives the cache a file in the temporary directory, so the checks can see what
        // reached disk.
        CZimblerProbe::Cache(engine).Load(WorkingDir(dir), "");
        CSubmission cached = Record("Cached");
        cached.SetPlayedNow();
        if (row.type == CacheSubmission) {
            CZimblerProbe::Cache(engine).AddSubmission(cached);
        }
        // Arms the row's seam with its exception; Failures() later confirms the throw happened
        // exactly once.
        faults.ArmThrow(row.operation, 1, row.thrown);
        if (row.type == Handshake) {
            CZimblerProbe::DoHandshake(engine);
        } else {
            // Play and batch rows skip the handshake, so only the armed request runs.
            engine.Handshaken();
            if (row.type == Submission) {
                CZimblerProbe::SubmitSong(engine, Record("Single"));
            } else {
                CZimblerProbe::ClearCache(engine);
            }
        }
        REQUIRE(engine.WaitForRequests());
        CHECK(faults.Failures() == 1);
        CHECK(engine.Snapshot().handshakeInProgress == 0);
        CHECK(engine.Snapshot().cacheSendInProgress == 0);
        CHECK(fixture.http.OpenHandles() == 0);
        // The play (or the batch) is in the cache once, on disk too.
        const int expected = row.type == Handshake ? 0 : 1;
        CHECK(CZimblerProbe::Cache(engine).GetCount() == expected);
        // The file size must equal one record per cached play, 0 or sizeof(CSubmission), with no
        // extra copy from the save that threw.
        CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")).size() ==
              expected * sizeof(CSubmission));
        int exceptions = 0;
        for (const std::string& line : log.Lines()) {
            // Exactly one matching line shows the exception was caught and logged once, not lost
            // and not logged again.
            exceptions += line.find("ERROR - Exception occurred - ") != std::string::npos;
        }
        CHECK(exceptions == 1);
    }
}

namespace {

// Atomic because the last request thread, not the test thread, may do the deletion.
std::atomic<int> g_enginesDeleted{0};

// Deleter given to DeleteWhenRequestsEnd. It casts the CZimbler pointer back to the engine and
// deletes it before counting, so a nonzero count means the deletion has finished.
void DeleteEngine(CZimbler* engine) {
    delete static_cast<CProtocolEngine*>(engine);
    ++g_enginesDeleted;
}

}  // namespace

TEST_CASE("an engine let go while an exchange hangs on is deleted by its last request thread") {
    // Some HTTP libraries finish a pending send even after its handles were closed: the owner
    // must not wait for that, and the engine must outlive the thread.
    CTempDir dir;
    CProtocolFixture fixture;
    // The send keeps hanging even after the abort closes its handles, until ReleaseSends.
    fixture.http.HoldSends();
    fixture.http.Script("POST", {{200, "OK\n"}});
    g_enginesDeleted = 0;
    auto* engine = new CProtocolEngine(fixture.Platform());
    // A cache directory lets the test see the play on disk before the engine is gone.
    CZimblerProbe::Cache(*engine).Load(dir.Path(), "");
    engine->Handshaken();
    CZimblerProbe::SubmitSong(*engine, Record("Slow"));
    CEvent pause;
    for (int i = 0; i < 5000 && fixture.http.BlockedSends() < 1; ++i) {
        pause.Wait(2);
    }
    REQUIRE(fixture.http.BlockedSends() == 1);

    // The timer and the requests are stopped before ownership goes to the deleter.
    engine->StopTimeUpdater();
    engine->AbortRequests();
    const auto start = std::chrono::steady_clock::now();
    // The call must return at once with the request still running, leaving the deletion to that
    // request's thread.
    engine->DeleteWhenRequestsEnd(DeleteEngine);
    CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
    // The held send keeps its thread, and so the engine, alive.
    CHECK(g_enginesDeleted == 0);
    // The player's process may end now: the unanswered play is in the cache file already.
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")).size() == sizeof(CSubmission));

    // The released send lets the aborted exchange end, after which its thread runs DeleteEngine.
    fixture.http.ReleaseSends();
    for (int i = 0; i < 5000 && g_enginesDeleted == 0; ++i) {
        pause.Wait(2);
    }
    REQUIRE(g_enginesDeleted == 1);
    // Once, however the aborted exchange ended.
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")).size() == sizeof(CSubmission));
    CHECK(fixture.http.OpenHandles() == 0);

    // With no request running the engine goes at once, on the caller's thread.
    engine = new CProtocolEngine(fixture.Platform());
    // With no request running, the deleter runs before the call returns, so the count reaches 2 at
    // once.
    engine->DeleteWhenRequestsEnd(DeleteEngine);
    CHECK(g_enginesDeleted == 2);
}

namespace {

// Shared by both threads: stop ends the reader, and rounds counts finished tick rounds.
struct Worker {
    CProtocolEngine* engine;
    std::atomic<int> stop{0};
    std::atomic<int> rounds{0};
};

// Up to 200 rounds of handshake, cache batch and one play; the artists T0 to T199 are all
// distinct, so each play can be counted.
unsigned Ticks(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    for (int i = 0; !worker->stop && i < 200; ++i) {
        CZimblerProbe::DoHandshake(*worker->engine);
        CZimblerProbe::ClearCache(*worker->engine);
        CZimblerProbe::SubmitSong(*worker->engine, Record("T" + std::to_string(i)));
        ++worker->rounds;
    }
    return 0;
}

// Reads both status texts until stop, alongside the request threads that change them.
unsigned StatusReads(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    while (!worker->stop) {
        worker->engine->GetStatusText();
        worker->engine->GetLastSubmissionsText();
    }
    return 0;
}

}  // namespace

TEST_CASE("ticks, many answers at once and status reads share the engine safely") {
    CProtocolFixture fixture;
    fixture.http.Script("GET", {{200, "UPTODATE\nc\nhttp://h/p\nINTERVAL 0\n"}});
    fixture.http.Script("POST", {{200, "OK\nINTERVAL 0\n"}});
    CProtocolEngine engine(fixture.Platform());
    Worker worker;
    worker.engine = &engine;
    CThread ticks, reads;
    REQUIRE(ticks.Start(Ticks, &worker));
    REQUIRE(reads.Start(StatusReads, &worker));
    // stop is set whether or not the tick thread ended in time, so the reader always ends.
    const bool ticksEnded = ticks.Join(60000);
    worker.stop = 1;
    CHECK(ticksEnded);
    CHECK(reads.Join(10000));
    // Every request must end before counting, or a play in flight would be found in neither place.
    REQUIRE(engine.WaitForRequests(30000));
    // Every play was either accepted or is still in the cache, once: lost and doubled plays are
    // counted apart, so that one cannot hide the other.
    std::map<std::string, int> copies;
    for (const auto& request : fixture.http.Requests()) {
        // Only POSTs whose answer was accepted and read count as delivered.
        if (request.verb == "POST" && request.AcceptedAndRead()) {
            const std::string& body = request.bodies.back();
            // Each play appears as &a[n]=artist, and the artist runs from after ]= to the next &
            // or to the body's end. For "&a[0]=T5&t[0]=..." that gives T5.
            for (size_t at = body.find("&a["); at != std::string::npos;
                 at = body.find("&a[", at + 1)) {
                const size_t value = body.find("]=", at) + 2;
                ++copies[body.substr(value, body.find('&', value) - value)];
            }
        }
    }
    // Plays still waiting in the cache are counted as well, so a play delivered and also cached
    // shows up as doubled.
    for (int i = 0; i < CZimblerProbe::Cache(engine).GetCount(); ++i) {
        ++copies[CZimblerProbe::Cache(engine).GetAt(i).GetArtist()];
    }
    std::string lost, doubled;
    for (int i = 0; i < 200; ++i) {
        const std::string artist = "T" + std::to_string(i);
        // Listing the artists makes a failing check name the lost or doubled plays.
        lost += copies[artist] == 0 ? artist + " " : "";
        doubled += copies[artist] > 1 ? artist + " " : "";
    }
    CHECK(worker.rounds == 200);
    CHECK(lost == "");
    CHECK(doubled == "");
    // Exactly 200 keys, because any artist outside T0 to T199, such as a wrongly cut name, adds an
    // extra key.
    CHECK(copies.size() == 200);
    CHECK(engine.Snapshot().handshakeInProgress == 0);
    CHECK(engine.Snapshot().cacheSendInProgress == 0);
}

TEST_CASE("a request that has not ended after two minutes is cut off at the next tick") {
    CProtocolFixture fixture;
    fixture.http.BlockSends();
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    engine.Handshaken();
    CZimblerProbe::SubmitSong(engine, Record("Slow"));
    CEvent pause;
    for (int i = 0; i < 5000 && fixture.http.BlockedSends() < 1; ++i) {
        pause.Wait(2);
    }
    REQUIRE(fixture.http.BlockedSends() == 1);
    // The clock advances in milliseconds, so at 119999 the request is one short of two minutes and
    // the tick leaves it running.
    fixture.clock.Advance(119999);
    engine.TimerCallback();
    // The short wait must time out while the request is still live.
    CHECK_FALSE(engine.WaitForRequests(50));
    fixture.clock.Advance(1);
    // At 120000 the tick aborts the request, and the log names it as ReqID 0.
    engine.TimerCallback();
    REQUIRE(engine.WaitForRequests());
    CHECK(log.Count("CZimbler::AbortOverdueRequests\t\tERROR - ReqID 0, No whole answer within "
                    "two minutes - request ended") == 1);
    // The unanswered play stays in the cache.
    REQUIRE(CZimblerProbe::Cache(engine).GetCount() == 1);
    CHECK(CZimblerProbe::Cache(engine).GetAt(0).GetArtist() == "Slow");
    CHECK(fixture.http.OpenHandles() == 0);
    CHECK(fixture.http.BadCloses() == 0);
}

TEST_CASE("an abort during a call ends the exchange: no handle is used once it was closed") {
    // Closed by the abort, a handle's value may be given to another request at once; a call
    // with it would read that request's answer, and send this play again.
    CProtocolFixture fixture;
    fixture.http.Script("POST", {{200, "OK\n"}});
    CProtocolEngine engine(fixture.Platform());
    engine.Handshaken();
    // The release comes while the status is being read; the answer's body is still to come.
    fixture.http.AfterStatus([&] { engine.AbortRequests(); });
    CZimblerProbe::SubmitSong(engine, Record("Aborted"));
    REQUIRE(engine.WaitForRequests());
    // UsesAfterClose counts calls made with a handle after it was closed; none may follow the
    // abort.
    CHECK(fixture.http.UsesAfterClose() == 0);
    CHECK(fixture.http.OpenHandles() == 0);
    CHECK(fixture.http.BadCloses() == 0);
    // Its answer unread, the play stays cached.
    REQUIRE(CZimblerProbe::Cache(engine).GetCount() == 1);
    CHECK(CZimblerProbe::Cache(engine).GetAt(0).GetArtist() == "Aborted");
}
