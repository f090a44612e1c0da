// Dispatch against a scripted service: the request bytes, each answer, the cache batches.
#include <doctest/doctest.h>

#include <climits>
#include <string>

#include "core/Dates.h"
#include "protocol/RequestEncoding.h"
#include "support/CapturedLog.h"
#include "support/FaultyFileSystem.h"
#include "support/ProtocolEngine.h"
#include "support/TempDir.h"

namespace {

const std::string kResponse = "0123456789abcdef0123456789abcdef";

CSubmission Record(const std::string& artist, const std::string& title = "Title",
                   const std::string& length = "215") {
    CSubmission record;
    record.Set(artist, title, "", length, "c:\\music\\song.mp3", "");
    return record;
}

CSubmission Stamped(const std::string& artist) {
    CSubmission record = Record(artist);
    record.SetPlayedNow();
    return record;
}

}  // namespace

TEST_CASE("a play goes out as the documented POST, its response masked in the log") {
    CProtocolFixture fixture;
    fixture.http.Script("POST", {{200, "OK\n"}});
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    engine.Handshaken(kResponse);
    engine.SubmitSong(Record("Mot\xF6rfolk", "A & B"));
    REQUIRE(engine.WaitForRequests());

    const auto requests = fixture.http.Requests();
    REQUIRE(requests.size() == 1);
    CHECK(requests[0].verb == "POST");
    CHECK(requests[0].host == "post.example.org");
    CHECK(requests[0].object == "/protocol_1.1");
    const std::string fragment =
        "&a[0]=Mot%c3%b6rfolk&t[0]=A%20%26%20B&b[0]=&m[0]=&l[0]=215&i[0]=2004%2d06%2d01%2018%3a30%"
        "3a05";
    CHECK(requests[0].bodies == std::vector<std::string>{"u=joe&s=" + kResponse + fragment});
    CHECK(requests[0].headers ==
          std::vector<std::string>{
              "Content-Type: application/x-www-form-urlencoded\nHost: post.example.org"});
    CHECK(engine.m_cache.GetCount() == 0);
    CHECK(engine.m_lastSubmissions[0].GetDisplayName() == "Mot\xF6rfolk - A & B");
    CHECK(log.Count("CZimbler::PostURL\t\tReqId 0, Getting URL from Server "
                    "post.example.org/protocol_1.1u=joe&s=" +
                    std::string(32, '*') + fragment) == 1);
    CHECK(log.Count("CZimbler::ThreadCallback\t\tReqID 0, Submission of 'Mot\xF6rfolk - A & B' "
                    "accepted OK @ 2004-06-01 18:30:05") == 1);
    for (const std::string& line : log.Lines()) {
        CHECK(line.find(kResponse) == std::string::npos);
    }
}

TEST_CASE("answers to a single play: accepted, or cached and the engine told what happened") {
    const struct {
        const char* name;
        int status;
        std::string body;
        int cached, complete, interval;
        std::string lastResponse, disconnectReason;
    } cases[] = {
        {"OK", 200, "OK\n", 0, 1, 3, "OK", ""},
        {"OK with interval", 200, "OK\nINTERVAL 30\n", 0, 1, 30, "OK", ""},
        {"CR LF", 200, "OK\r\nINTERVAL 30\r\n", 0, 1, 30, "OK\r", ""},
        {"OK and a word", 200, "OK thanks\n", 0, 1, 3, "OK thanks", ""},
        {"corrupt interval", 200, "OK\nINTERVL 9\n", 0, 1, 3, "OK", ""},
        {"FAILED whose reason holds OK", 200, "FAILED SERVER BROKEN\n", 1, 1, 3,
         "FAILED SERVER BROKEN", ""},
        {"a word that holds OK", 200, "TOKEN EXPIRED\n", 1, 1, 3, "TOKEN EXPIRED", ""},
        {"BADAUTH", 200, "BADAUTH\nINTERVAL 4\n", 1, 0, 4, "BADAUTH", ""},
        {"ERROR", 200, "ERROR 0 bad field\n", 1, 1, 3, "ERROR 0 bad field", ""},
        {"empty body", 200, "", 1, 0, 3, "UNREADABLE", ""},
        {"markup", 200, "<html><body>OK</body></html>", 1, 0, 3, "UNREADABLE", ""},
        {"unavailable", 503, "", 1, 0, 3, "", "Server is currently unavailable"},
        {"unauthorised", 401, "", 1, 0, 3, "", "Server is currently unavailable"},
        {"server error", 500, "", 1, 0, 3, "", ""},
        {"no answer at all", 0, "", 1, 0, 3, "", ""},
    };
    for (const auto& c : cases) {
        CAPTURE(c.name);
        CProtocolFixture fixture;
        CScriptedAnswer answer{c.status, c.body};
        answer.sendFails = c.status == 0;
        fixture.http.Script("POST", {answer});
        CProtocolEngine engine(fixture.Platform());
        engine.Handshaken(kResponse);
        engine.m_submitInterval = 3;
        engine.m_lastServerContact = Dates::Add(Dates::Now(), Dates::Span(0, 0, 0, -3));
        engine.SubmitSong(Record("Artist"));
        REQUIRE(engine.WaitForRequests());

        CHECK(fixture.http.Requests().size() == 1);
        CHECK(engine.m_cache.GetCount() == c.cached);
        if (c.cached) {
            CHECK(engine.m_cache.GetAt(0).GetDisplayName() == "Artist - Title");
        }
        CHECK(engine.m_handshakeComplete == c.complete);
        CHECK(engine.m_submitInterval == c.interval);
        CHECK(engine.m_lastResponse == c.lastResponse);
        CHECK(engine.m_disconnectReason == c.disconnectReason);
        CHECK(fixture.http.OpenHandles() == 0);
    }
}

TEST_CASE("a play is cached instead of sent while the gate is shut or the cache is not empty") {
    const struct {
        const char* name;
        void (*setUp)(CProtocolEngine&, CProtocolFixture&);
        int cached;
    } cases[] = {
        {"no handshake", [](CProtocolEngine& e, CProtocolFixture&) { e.m_handshakeComplete = 0; },
         1},
        {"force cache", [](CProtocolEngine& e, CProtocolFixture&) { e.m_forceCache = 1; }, 1},
        {"offline",
         [](CProtocolEngine&, CProtocolFixture& f) {
             f.connection.connected = 0;
             f.connection.flags = 0;
         },
         1},
        {"interval not over",
         [](CProtocolEngine& e, CProtocolFixture&) {
             e.m_submitInterval = 10;
             e.m_lastServerContact = Dates::Now();
         },
         1},
        {"no challenge response",
         [](CProtocolEngine& e, CProtocolFixture&) { e.m_challengeResponse = ""; }, 1},
        {"earlier plays waiting",
         [](CProtocolEngine& e, CProtocolFixture&) { e.m_cache.AddSubmission(Stamped("Old")); }, 2},
        {"caching not allowed",
         [](CProtocolEngine& e, CProtocolFixture&) {
             e.m_forceCache = 1;
             e.m_allowCache = 0;
         },
         0},
        {"disabled: neither sent nor cached",
         [](CProtocolEngine& e, CProtocolFixture&) { e.m_enabled = 0; }, 0},
    };
    for (const auto& c : cases) {
        CAPTURE(c.name);
        CProtocolFixture fixture;
        CProtocolEngine engine(fixture.Platform());
        engine.Handshaken(kResponse);
        c.setUp(engine, fixture);
        engine.SubmitSong(Record("New"));
        REQUIRE(engine.WaitForRequests());
        CHECK(fixture.http.Requests().empty());
        REQUIRE(engine.m_cache.GetCount() == c.cached);
        if (c.cached) {
            CHECK(engine.m_cache.GetAt(c.cached - 1).GetArtist() == "New");
        }
    }
}

TEST_CASE("an invalid play is dropped and not listed") {
    CProtocolFixture fixture;
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    engine.Handshaken(kResponse);
    engine.SubmitSong(Record("Artist", "Title", "0"));
    CHECK(engine.m_cache.GetCount() == 0);
    CHECK(fixture.http.Requests().empty());
    CHECK(engine.m_lastSubmissions[0].GetDisplayName() == "");
    CHECK(log.Count("CZimbler::TimerCallback\t\tERROR - Invalid Submission for  - ") == 1);
}

TEST_CASE("120 cached plays go out as 50, 50 and 20, numbered from 0, 15 seconds apart") {
    CProtocolFixture fixture;
    fixture.http.Script("POST", {{200, "OK\n"}});
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    for (int i = 0; i < 120; ++i) {
        engine.m_cache.AddSubmission(Stamped("A" + std::to_string(i)));
    }
    engine.Handshaken(kResponse);

    const int batches[] = {50, 50, 20};
    int first = 0;
    for (int b = 0; b < 3; ++b) {
        CAPTURE(b);
        engine.ClearCache();
        REQUIRE(engine.WaitForRequests());
        const auto requests = fixture.http.Requests();
        REQUIRE(requests.size() == size_t(b + 1));
        const std::string& body = requests[b].bodies[0];
        CHECK(body.compare(0, 43, "u=joe&s=" + kResponse + "&a[") == 0);
        CHECK(body.find("&a[0]=A" + std::to_string(first) + "&") != std::string::npos);
        const int last = batches[b] - 1;
        CHECK(body.find("&a[" + std::to_string(last) + "]=A" + std::to_string(first + last) +
                        "&") != std::string::npos);
        CHECK(body.find("&a[" + std::to_string(batches[b]) + "]") == std::string::npos);
        first += batches[b];
        CHECK(engine.m_cache.GetCount() == 120 - first);
        CHECK(engine.m_cacheSendInProgress == 0);

        // The next batch waits more than 15 seconds after this one ended.
        fixture.clock.Advance(15000);
        engine.ClearCache();
        REQUIRE(engine.WaitForRequests());
        CHECK(fixture.http.Requests().size() == size_t(b + 1));
        fixture.clock.Advance(1000);
    }
    // The log cuts a message at 1023 characters.
    const std::string body = fixture.http.Requests()[2].bodies[0];
    const std::string message = "Sending Cache File - 20 entries, data len " +
                                std::to_string(body.size()) + " and URL is " +
                                MaskChallengeResponse(body);
    CHECK(log.Count("CZimbler::ClearCache\t\t" + message.substr(0, 1023)) == 1);
    for (const std::string& line : log.Lines()) {
        CHECK(line.find(kResponse) == std::string::npos);
    }
}

TEST_CASE("an accepted batch of 50 costs one rewrite of the cache file") {
    CProtocolFixture fixture;
    fixture.http.Script("POST", {{200, "OK\n"}});
    CTempDir dir;
    CProtocolEngine engine(fixture.Platform());
    engine.m_cache.Load(dir.Path(), "");
    for (int i = 0; i < 51; ++i) {
        engine.m_cache.AddSubmission(Stamped("A" + std::to_string(i)));
    }
    engine.Handshaken(kResponse);

    CFaultyFileSystem counting(INT_MAX, CFaultyFileSystem::Mode::FailOnce);
    {
        CScopedFileSystem installed(counting);
        engine.ClearCache();
        REQUIRE(engine.WaitForRequests());
    }
    REQUIRE(engine.m_cache.GetCount() == 1);
    // The temporary file opened, written in one piece, flushed, and put in the cache's place.
    CHECK(counting.Steps() == 4);
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")).size() == sizeof(CSubmission));
}

TEST_CASE("a play cached while a batch is in flight survives the batch's removal") {
    CProtocolFixture fixture;
    fixture.http.Script("POST", {{200, "OK\n"}});
    fixture.http.HoldSends();
    CProtocolEngine engine(fixture.Platform());
    engine.m_cache.AddSubmission(Stamped("Old1"));
    engine.m_cache.AddSubmission(Stamped("Old2"));
    engine.Handshaken(kResponse);
    engine.ClearCache();
    engine.ClearCache();  // one batch at a time
    engine.SubmitSong(Record("New"));
    fixture.http.ReleaseSends();
    REQUIRE(engine.WaitForRequests());

    CHECK(fixture.http.Requests().size() == 1);
    REQUIRE(engine.m_cache.GetCount() == 1);
    CHECK(engine.m_cache.GetAt(0).GetArtist() == "New");
}

TEST_CASE("a batch that is not accepted keeps every entry and frees the next batch") {
    const struct {
        int status;
        std::string body;
        bool spaced;  // the next batch waits 15 seconds
    } cases[] = {
        {200, "FAILED try later\n", true},
        {200, "BADAUTH\n", true},
        {200, "", true},
        {503, "", false},
    };
    for (const auto& c : cases) {
        CAPTURE(c.body);
        CAPTURE(c.status);
        CProtocolFixture fixture;
        fixture.http.Script("POST", {{c.status, c.body}});
        CProtocolEngine engine(fixture.Platform());
        engine.m_cache.AddSubmission(Stamped("A"));
        engine.m_cache.AddSubmission(Stamped("B"));
        engine.Handshaken(kResponse);
        engine.ClearCache();
        REQUIRE(engine.WaitForRequests());
        CHECK(engine.m_cache.GetCount() == 2);
        CHECK(engine.m_cacheSendInProgress == 0);
        CHECK(engine.SecondsToCacheSend() == (c.spaced ? 15 : -1));
    }
}

TEST_CASE("nothing is sent from the cache while force cache is set") {
    CProtocolFixture fixture;
    CProtocolEngine engine(fixture.Platform());
    engine.m_cache.AddSubmission(Stamped("A"));
    engine.Handshaken(kResponse);
    engine.m_forceCache = 1;
    engine.ClearCache();
    engine.SubmitSong(Record("B"));
    REQUIRE(engine.WaitForRequests());
    CHECK(fixture.http.Requests().empty());
    CHECK(engine.m_cache.GetCount() == 2);
}
