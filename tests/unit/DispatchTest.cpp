// Dispatch against a scripted service: the request bytes, each answer, the cache batches.
#include <doctest/doctest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "core/Dates.h"
#include "protocol/RequestEncoding.h"
#include "support/CapturedLog.h"
#include "support/FaultyFileSystem.h"
#include "support/PassThroughFileSystem.h"
#include "support/ProtocolEngine.h"
#include "support/TempDir.h"
#include "support/ZimblerProbe.h"

namespace {

// Drives CProtocolEngine through CZimblerProbe against CProtocolFixture's scripted HTTP service,
// clock, connection and files. SubmitSong sends a play or caches it, ClearCache sends the cache in
// batches, and WaitForRequests waits for the engine's requests to end. The engine sends nothing
// until Handshaken gives it kResponse. The cases check the POST body and headers and the masking
// of the challenge response in the log. They also cover each answer and what it does to the cache
// and handshake, batches of at most 50 spaced 15 s apart, and the cache file's writes. Further
// cases cover a play the service keeps refusing being set aside in refused.txt, plays sent again
// from it, the export of unsent plays, and exceptions.
const std::string kResponse = "0123456789abcdef0123456789abcdef";

// A play with no played time. SubmitSong stamps it itself, as the first case's "accepted OK @
// 2004-06-01 18:30:05" shows.
CSubmission Record(const std::string& artist, const std::string& title = "Title",
                   const std::string& length = "215") {
    CSubmission record;
    record.Set(artist, title, "", length, "c:\\music\\song.mp3", "");
    return record;
}

// Plays added straight to the cache get their time here, since nothing else sets it.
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
    // "\xF6" is a single non-UTF-8 byte. The fragment below expects it sent as the UTF-8 pair
    // %c3%b6, with the space and the ampersand encoded as %20 and %26.
    CZimblerProbe::SubmitSong(engine, Record("Mot\xF6rfolk", "A & B"));
    REQUIRE(engine.WaitForRequests());

    const auto requests = fixture.http.Requests();
    REQUIRE(requests.size() == 1);
    CHECK(requests[0].verb == "POST");
    CHECK(requests[0].host == "post.example.org");
    CHECK(requests[0].object == "/protocol_1.1");
    // The played time in i[0] is fully percent-encoded in lowercase hex, even '-' as %2d and ':'
    // as %3a.
    const std::string fragment =
        "&a[0]=Mot%c3%b6rfolk&t[0]=A%20%26%20B&b[0]=&m[0]=&l[0]=215&i[0]=2004%2d06%2d01%2018%3a30%"
        "3a05";
    CHECK(requests[0].bodies == std::vector<std::string>{"u=joe&s=" + kResponse + fragment});
    CHECK(requests[0].headers ==
          std::vector<std::string>{
              "Content-Type: application/x-www-form-urlencoded\nHost: post.example.org"});
    // An accepted play is not cached.
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 0);
    CHECK(CZimblerProbe::LastSubmission(engine, 0).GetDisplayName() == "Mot\xF6rfolk - A & B");
    // The logged URL joins host, object and body with no separator, and replaces the challenge
    // response with asterisks.
    CHECK(log.Count("CZimbler::PostURL\t\tReqId 0, Getting URL from Server "
                    "post.example.org/protocol_1.1u=joe&s=" +
                    std::string(32, '*') + fragment) == 1);
    CHECK(log.Count("CZimbler::ThreadCallback\t\tReqID 0, Submission of 'Mot\xF6rfolk - A & B' "
                    "accepted OK @ 2004-06-01 18:30:05") == 1);
    // No log line, in any module, holds the unmasked response.
    for (const std::string& line : log.Lines()) {
        CHECK(line.find(kResponse) == std::string::npos);
    }
}

TEST_CASE("answers to a single play: accepted, or cached and the engine told what happened") {
    // The answer handling's own lines, level 9 marked "ERROR - ", for request 0.
    const std::string failed = "ERROR - ReqID 0, Normal submission failed. Caching for later.";
    const std::string corrupt = "ERROR - ReqID 0, Interval is corrupted";
    // clang-format off
    const struct {
        const char* name;
        int status;
        std::string body;
        int cached, complete, interval;
        // lastResponse holds the first line of the body, so the CR LF row keeps "OK\r" while its
        // interval is still parsed. disconnectReason is set only for the 503 and 401 rows.
        std::string lastResponse, disconnectReason;
        // Each entry must be the end of exactly one log line.
        std::vector<std::string> logged;
    } cases[] = {
        {"OK",                           200, "OK\n",                                 0, 1, 3,  "OK",                     "",
         {}},
        {"OK with interval",             200, "OK\nINTERVAL 30\n",                    0, 1, 30, "OK",                     "",
         {"ReqID 0, New Interval is 30"}},
        {"CR LF",                        200, "OK\r\nINTERVAL 30\r\n",                0, 1, 30, "OK\r",                   "",
         {}},
        {"OK wrapped in markup",         200, "<html><script>\nOK\n</script></html>", 0, 1, 3,  "<script>",               "",
         {"ERROR - Response was invalid", corrupt}},
        {"OK after a blank-padded line", 200, "NOTICE\n  OK \t\n",                    0, 1, 3,  "NOTICE",                 "",
         {corrupt}},
        {"OK and a word",                200, "OK thanks\n",                          1, 1, 3,  "OK thanks",              "",
         {failed}},
        {"corrupt interval",             200, "OK\nINTERVL 9\n",                      0, 1, 3,  "OK",                     "",
         {corrupt}},
        {"FAILED whose reason holds OK", 200, "FAILED SERVER BROKEN\n",               1, 1, 3,  "FAILED SERVER BROKEN",   "",
         {"ERROR - ReqID 0,  SERVER BROKEN", failed}},
        {"FAILED then OK in the line",   200, "FAILED not OK\n",                      1, 1, 3,  "FAILED not OK",          "",
         {"ERROR - ReqID 0,  not OK", failed}},
        {"a word that holds OK",         200, "TOKEN EXPIRED\n",                      1, 1, 3,  "TOKEN EXPIRED",          "",
         {failed}},
        {"BADAUTH",                      200, "BADAUTH\nINTERVAL 4\n",                1, 0, 4,  "BADAUTH",                "",
         {failed}},
        // An expired session: a new handshake, and the play kept.
        {"BADSESSION",                   200, "BADSESSION\n",                         1, 0, 3,  "BADSESSION",             "",
         {failed}},
        {"BADAUTH with a reason",        200, "BADAUTH wrong password\n",             1, 0, 3,  "BADAUTH wrong password", "",
         {"ERROR - ReqID 0, BADAUTH wrong password", failed}},
        {"ERROR",                        200, "ERROR 0 bad field\n",                  1, 1, 3,  "ERROR 0 bad field",      "",
         {"ERROR - ReqID 0, ERROR for item 0 () - Response was ERROR 0 bad field", failed}},
        {"empty body",                   200, "",                                     1, 0, 3,  "UNREADABLE",             "",
         {"ERROR - ReqID 0, Last response from the server was unreadable ()"}},
        {"markup",                       200, "<html><body>OK</body></html>",         1, 0, 3,  "UNREADABLE",             "",
         {"ERROR - ReqID 0, Last response from the server was unreadable (<html><body>OK</body></html>)"}},
        {"unavailable",                  503, "",                                     1, 0, 3,  "",                       "Server is currently unavailable",
         {"ERROR - Req Id 0, Dodgy Reponse (503) received from Server. Handshaking again...()", failed}},
        {"unauthorised",                 401, "",                                     1, 0, 3,  "",                       "Server is currently unavailable",
         {failed}},
        {"server error",                 500, "",                                     1, 0, 3,  "",                       "",
         {"ERROR - Req Id 0, Dodgy Reponse (500) received from Server. Handshaking again...()", failed}},
        {"no answer at all",             0,   "",                                     1, 0, 3,  "",                       "",
         {"ERROR - Req Id 0, Dodgy Reponse (0) received from Server. Handshaking again...()", failed}},
    };
    // clang-format on
    for (const auto& c : cases) {
        CAPTURE(std::string(c.name));
        CProtocolFixture fixture;
        CScriptedAnswer answer{c.status, c.body};
        // Status 0 rows make the send itself fail, so no answer arrives.
        answer.sendFails = c.status == 0;
        fixture.http.Script("POST", {answer});
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        engine.Handshaken(kResponse);
        ProbeState(engine).submitInterval = 3;
        // Last contact 3 s ago with a 3 s interval: the send is due exactly now, which relies on
        // the exact date arithmetic DatesTest checks.
        ProbeState(engine).lastServerContact = Dates::Add(Dates::Now(), Dates::Span(0, 0, 0, -3));
        CZimblerProbe::SubmitSong(engine, Record("Artist"));
        REQUIRE(engine.WaitForRequests());

        CHECK(fixture.http.Requests().size() == 1);
        CHECK(CZimblerProbe::Cache(engine).GetCount() == c.cached);
        if (c.cached) {
            CHECK(CZimblerProbe::Cache(engine).GetAt(0).GetDisplayName() == "Artist - Title");
        }
        CHECK(engine.Snapshot().handshakeComplete == c.complete);
        CHECK(engine.Snapshot().submitInterval == c.interval);
        CHECK(engine.Snapshot().lastResponse == c.lastResponse);
        CHECK(engine.Snapshot().disconnectReason == c.disconnectReason);
        // Every row, accepted or not, leaves no request handle open.
        CHECK(fixture.http.OpenHandles() == 0);
        const std::vector<std::string> lines = log.Lines();
        for (const std::string& line : c.logged) {
            CAPTURE(line);
            int found = 0;
            for (const std::string& each : lines) {
                // Suffix match, because the captured lines start with the elapsed time, date and
                // module.
                found += each.size() >= line.size() &&
                         each.compare(each.size() - line.size(), line.size(), line) == 0;
            }
            CHECK(found == 1);
        }
        // The accepted line carries the played time that SubmitSong stamped, and it appears once
        // only when the play was not cached.
        const int accepted = log.Count(
            "CZimbler::ThreadCallback\t\tReqID 0, Submission of 'Artist - Title' "
            "accepted OK @ " +
            CZimblerProbe::LastSubmission(engine, 0).GetPlayedAt());
        CHECK(accepted == 1 - c.cached);
    }
}

TEST_CASE("a play is cached instead of sent while the gate is shut or the cache is not empty") {
    // Each case also holds a cached play back from a batch, except when earlier plays wait.
    const std::string notReady = "Not in a position to send data. Caching for later.";
    const struct {
        const char* name;
        // Each case closes the gate in its own way, on the engine or on the fixture's fake
        // connection.
        void (*setUp)(CProtocolEngine&, CProtocolFixture&);
        int cached;
        std::string logged;
        // The number of requests the later ClearCache is expected to make.
        size_t batches;
    } cases[] = {
        // clang-format off
        {"no handshake",          [](CProtocolEngine& e, CProtocolFixture&) { ProbeState(e).handshakeComplete = 0; },                                  1, notReady, 0},
        {"force cache",           [](CProtocolEngine& e, CProtocolFixture&) { EditSettings(e, [](ZimblerSettings& s) { s.forceCache = 1; }); },       1, notReady, 0},
        {"offline",               [](CProtocolEngine&, CProtocolFixture& f) { f.connection.connected = 0; f.connection.flags = 0; },                   1, notReady, 0},
        {"interval not over",     [](CProtocolEngine& e, CProtocolFixture&) { ProbeState(e).submitInterval = 10; ProbeState(e).lastServerContact = Dates::Now(); }, 1, notReady, 0},
        {"no challenge response", [](CProtocolEngine& e, CProtocolFixture&) { ProbeState(e).challengeResponse = ""; },                                 1, "ERROR - Invalid or missing Uname/Password. Caching Song for later.", 0},
        {"earlier plays waiting", [](CProtocolEngine& e, CProtocolFixture&) { CZimblerProbe::Cache(e).AddSubmission(Stamped("Old")); },                2, "Cache hasn't been sent. Adding song to cache.", 1},
        {"caching not allowed",   [](CProtocolEngine& e, CProtocolFixture&) { EditSettings(e, [](ZimblerSettings& s) { s.forceCache = 1; s.allowCache = 0; }); }, 0, notReady, 0},
        {"disabled: neither sent nor cached", [](CProtocolEngine& e, CProtocolFixture&) { ProbeState(e).settings.enabled = 0; },                       0, "", 0},
        // clang-format on
    };
    for (const auto& c : cases) {
        CAPTURE(std::string(c.name));
        CProtocolFixture fixture;
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        engine.Handshaken(kResponse);
        c.setUp(engine, fixture);
        CZimblerProbe::SubmitSong(engine, Record("New"));
        REQUIRE(engine.WaitForRequests());
        CHECK(fixture.http.Requests().empty());
        REQUIRE(CZimblerProbe::Cache(engine).GetCount() == c.cached);
        if (c.cached) {
            // The new play is added at the end, after any play already waiting.
            CHECK(CZimblerProbe::Cache(engine).GetAt(c.cached - 1).GetArtist() == "New");
        }
        if (!c.logged.empty()) {
            CHECK(log.Count("CZimbler::SubmitSong\t\t" + c.logged) == 1);
        }

        CZimblerProbe::Cache(engine).AddSubmission(Stamped("Held"));
        CZimblerProbe::ClearCache(engine);
        REQUIRE(engine.WaitForRequests());
        CHECK(fixture.http.Requests().size() == c.batches);
        // The flag is cleared whether or not a batch went out.
        CHECK(engine.Snapshot().cacheSendInProgress == 0);
    }
}

TEST_CASE("an invalid play is dropped and not listed") {
    CProtocolFixture fixture;
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    engine.Handshaken(kResponse);
    // A length of "0" makes the play invalid.
    CZimblerProbe::SubmitSong(engine, Record("Artist", "Title", "0"));
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 0);
    CHECK(fixture.http.Requests().empty());
    CHECK(CZimblerProbe::LastSubmission(engine, 0).GetDisplayName() == "");
    // The message leaves the artist and title empty, and the line is logged under the
    // TimerCallback module.
    CHECK(log.Count("CZimbler::TimerCallback\t\tERROR - Invalid Submission for  - ") == 1);
}

TEST_CASE("120 cached plays go out as 50, 50 and 20, numbered from 0, 15 seconds apart") {
    CProtocolFixture fixture;
    fixture.http.Script("POST", {{200, "OK\n"}});
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    for (int i = 0; i < 120; ++i) {
        CZimblerProbe::Cache(engine).AddSubmission(Stamped("A" + std::to_string(i)));
    }
    // The handshake comes after the cache is filled, so nothing goes out before the first
    // ClearCache.
    engine.Handshaken(kResponse);

    const int batches[] = {50, 50, 20};
    int first = 0;
    for (int b = 0; b < 3; ++b) {
        CAPTURE(b);
        CZimblerProbe::ClearCache(engine);
        REQUIRE(engine.WaitForRequests());
        const auto requests = fixture.http.Requests();
        REQUIRE(requests.size() == size_t(b + 1));
        const std::string& body = requests[b].bodies[0];
        // 43 characters: "u=joe&s=" is 8, the response is 32 and "&a[" is 3. The entries come
        // straight after the challenge response.
        CHECK(body.compare(0, 43, "u=joe&s=" + kResponse + "&a[") == 0);
        // The indexes restart at 0 in every batch, while the names continue from the batch before.
        CHECK(body.find("&a[0]=A" + std::to_string(first) + "&") != std::string::npos);
        const int last = batches[b] - 1;
        CHECK(body.find("&a[" + std::to_string(last) + "]=A" + std::to_string(first + last) +
                        "&") != std::string::npos);
        // No index beyond the batch size: 50, 50, then 20.
        CHECK(body.find("&a[" + std::to_string(batches[b]) + "]") == std::string::npos);
        first += batches[b];
        // 120 - 50 leaves 70, then 20, then 0.
        CHECK(CZimblerProbe::Cache(engine).GetCount() == 120 - first);
        CHECK(engine.Snapshot().cacheSendInProgress == 0);

        // The next batch waits more than 15 seconds after this one ended.
        fixture.clock.Advance(15000);
        CZimblerProbe::ClearCache(engine);
        REQUIRE(engine.WaitForRequests());
        // Exactly 15 s later no new request is made. The extra second on the next line lets the
        // next iteration send at 16 s.
        CHECK(fixture.http.Requests().size() == size_t(b + 1));
        fixture.clock.Advance(1000);
    }
    // The log cuts a message at 1023 characters.
    const std::string body = fixture.http.Requests()[2].bodies[0];
    // The expected log message is rebuilt from the third body with the response masked.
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
    // Loading from the temporary folder makes the cache save its file there.
    CZimblerProbe::Cache(engine).Load(dir.Path(), "");
    for (int i = 0; i < 51; ++i) {
        CZimblerProbe::Cache(engine).AddSubmission(Stamped("A" + std::to_string(i)));
    }
    engine.Handshaken(kResponse);

    // Used only to count the file steps taken while it is installed.
    CFaultyFileSystem counting(INT_MAX, CFaultyFileSystem::Mode::FailOnce);
    {
        CScopedFileSystem installed(counting);
        CZimblerProbe::ClearCache(engine);
        REQUIRE(engine.WaitForRequests());
    }
    REQUIRE(CZimblerProbe::Cache(engine).GetCount() == 1);
    // The temporary file opened, written in one piece, flushed, and put in the cache's place.
    CHECK(counting.Steps() == 4);
    // The file holds the one remaining play as a raw CSubmission record.
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")).size() == sizeof(CSubmission));
}

TEST_CASE("a play cached while a batch is in flight survives the batch's removal") {
    CProtocolFixture fixture;
    fixture.http.Script("POST", {{200, "OK\n"}});
    // Requests stay in flight until ReleaseSends, so the next calls happen while the batch is
    // still unanswered.
    fixture.http.HoldSends();
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::Cache(engine).AddSubmission(Stamped("Old1"));
    CZimblerProbe::Cache(engine).AddSubmission(Stamped("Old2"));
    engine.Handshaken(kResponse);
    CZimblerProbe::ClearCache(engine);
    CZimblerProbe::ClearCache(engine);  // one batch at a time
    // Cached, not sent, because earlier plays are still waiting.
    CZimblerProbe::SubmitSong(engine, Record("New"));
    fixture.http.ReleaseSends();
    REQUIRE(engine.WaitForRequests());

    CHECK(fixture.http.Requests().size() == 1);
    REQUIRE(CZimblerProbe::Cache(engine).GetCount() == 1);
    // The batch removed Old1 and Old2 only, leaving the play added during the flight.
    CHECK(CZimblerProbe::Cache(engine).GetAt(0).GetArtist() == "New");
}

TEST_CASE("a batch accepted by an OK wrapped in markup leaves the cache once and is not resent") {
    CProtocolFixture fixture;
    fixture.http.Script("POST", {{200, "<html><script>\nOK\n</script></html>"}});
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::Cache(engine).AddSubmission(Stamped("A"));
    CZimblerProbe::Cache(engine).AddSubmission(Stamped("B"));
    CZimblerProbe::Cache(engine).AddSubmission(Stamped("C"));
    engine.Handshaken(kResponse);
    CZimblerProbe::ClearCache(engine);
    REQUIRE(engine.WaitForRequests());
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 0);
    CHECK(engine.Snapshot().cacheSendInProgress == 0);
    // 16 s is past the 15 s spacing, so a second batch would go out if anything were left.
    fixture.clock.Advance(16000);
    CZimblerProbe::ClearCache(engine);
    REQUIRE(engine.WaitForRequests());
    CHECK(fixture.http.Requests().size() == 1);
}

TEST_CASE("an accepted batch removes its own plays after a merge put older ones in front") {
    CTempDir dir;
    CSubmission old = Record("Old");
    // Copies the 19 characters of the date without a terminator into the record.
    std::string("2004-05-01 18:30:05").copy(old.m_playedAt, 19);
    // The cache file is the raw bytes of its records, here one.
    CTempDir::WriteAll(dir.File("harkvale.99.cache"),
                       std::string(reinterpret_cast<const char*>(&old), sizeof(old)));
    CProtocolFixture fixture;
    fixture.http.Script("POST", {{200, "OK\n"}});
    fixture.http.HoldSends();
    CProtocolEngine engine(fixture.Platform());
    {
        CUnreadableFileSystem unreadable;
        CScopedFileSystem installed(unreadable);
        // The unreadable file makes Load fail, so A and B live only in memory and the old record
        // stays unread.
        CHECK_FALSE(CZimblerProbe::Cache(engine).Load(dir.Path(), ""));
        CZimblerProbe::Cache(engine).AddSubmission(Stamped("A"));
        CZimblerProbe::Cache(engine).AddSubmission(Stamped("B"));
        engine.Handshaken(kResponse);
        CZimblerProbe::ClearCache(engine);
    }
    CZimblerProbe::Cache(engine).AddSubmission(
        Stamped("C"));  // the file is read and merged in front
    REQUIRE(CZimblerProbe::Cache(engine).GetCount() == 4);
    fixture.http.ReleaseSends();
    REQUIRE(engine.WaitForRequests());
    // The batch removes A and B by identity. Removing the first two places would drop Old and A
    // and keep B.
    REQUIRE(CZimblerProbe::Cache(engine).GetCount() == 2);
    CHECK(CZimblerProbe::Cache(engine).GetAt(0).GetArtist() == "Old");
    CHECK(CZimblerProbe::Cache(engine).GetAt(1).GetArtist() == "C");
}

TEST_CASE("a batch that is not accepted keeps every entry and frees the next batch") {
    const struct {
        int status;
        std::string body;
        bool spaced;   // the next batch waits 15 seconds
        int complete;  // 0: the next tick handshakes again
    } cases[] = {
        {200, "FAILED try later\n", true, 1},
        {200, "BADAUTH\n", true, 0},
        {200, "BADSESSION\n", true, 0},
        {200, "", true, 0},
        {503, "", false, 0},
    };
    for (const auto& c : cases) {
        CAPTURE(c.body);
        CAPTURE(c.status);
        CProtocolFixture fixture;
        fixture.http.Script("POST", {{c.status, c.body}});
        CProtocolEngine engine(fixture.Platform());
        CZimblerProbe::Cache(engine).AddSubmission(Stamped("A"));
        CZimblerProbe::Cache(engine).AddSubmission(Stamped("B"));
        engine.Handshaken(kResponse);
        CZimblerProbe::ClearCache(engine);
        REQUIRE(engine.WaitForRequests());
        CHECK(CZimblerProbe::Cache(engine).GetCount() == 2);
        CHECK(engine.Snapshot().cacheSendInProgress == 0);
        // After a refusal with status 200 the next batch waits 15 s. After 503 there is no wait,
        // shown as -1.
        CHECK(CZimblerProbe::SecondsToCacheSend(engine) == (c.spaced ? 15 : -1));
        // Only FAILED keeps the handshake. The other answers make the next tick handshake again.
        CHECK(engine.Snapshot().handshakeComplete == c.complete);
    }
}

TEST_CASE("nothing is sent from the cache while force cache is set") {
    CProtocolFixture fixture;
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::Cache(engine).AddSubmission(Stamped("A"));
    engine.Handshaken(kResponse);
    // Force cache is set after the handshake, so only the setting can be holding the plays back.
    EditSettings(engine, [&](ZimblerSettings& s) { s.forceCache = 1; });
    CZimblerProbe::ClearCache(engine);
    CZimblerProbe::SubmitSong(engine, Record("B"));
    REQUIRE(engine.WaitForRequests());
    CHECK(fixture.http.Requests().empty());
    // A stays and B is cached behind it.
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 2);
}

TEST_CASE(
    "a batch with one refused play: the others go, the refused one waits longer each time "
    "and, while the listener's later plays are taken, is set aside after an hour, with a "
    "warning") {
    const std::string reason = "Submitted track has timestamp in the future";
    CProtocolFixture fixture;
    CTempDir dir;
    std::vector<std::string> accepted;  // the plays the service took, in order
    std::vector<time_t> refusedAt;      // when it refused the play alone
    size_t refusalsBeforeNew = 0;
    // Any body carrying A37 is refused with the reason; every other body is accepted, and its
    // artists are recorded in order.
    fixture.http.Respond([&](const std::string& body) {
        // The trailing '&' keeps names such as A370 from matching.
        if (body.find("=A37&") == std::string::npos) {
            for (size_t at = body.find("&a["); at != std::string::npos;
                 at = body.find("&a[", at + 1)) {
                const size_t value = body.find('=', at) + 1;
                accepted.push_back(body.substr(value, body.find('&', value) - value));
                // Records how many solo refusals of A37 came before New was accepted.
                refusalsBeforeNew = accepted.back() == "New" ? refusedAt.size() : refusalsBeforeNew;
            }
            return CScriptedAnswer{200, "OK\n"};
        }
        // With no second index, A37 went out alone, so this is the halving's final refusal.
        if (body.find("&a[1]=") == std::string::npos) {
            refusedAt.push_back(fixture.clock.Now());
        }
        return CScriptedAnswer{200, "FAILED " + reason + "\n"};
    });
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    // The second folder is where refused.txt is written.
    CZimblerProbe::SetFolders(engine, CZimblerProbe::WorkingDir(engine), dir.Path() + "\\");
    for (int i = 0; i < 50; ++i) {
        CZimblerProbe::Cache(engine).AddSubmission(Stamped("A" + std::to_string(i)));
    }
    // A copy of A37, the 38th play, kept to check the set-aside line after it leaves the cache.
    const CSubmission refused = CZimblerProbe::Cache(engine).GetAt(37);
    engine.Handshaken(kResponse);
    const time_t start = fixture.clock.Now();
    const std::string warning = "Warning\tThe service refuses 1 play: " + reason;
    bool newSent = false;
    int later = 0;
    // At most 700 ticks of 10 s, about two hours of clock time.
    for (int tick = 0; tick < 700 && CZimblerProbe::Cache(engine).GetCount() > 0; ++tick) {
        CZimblerProbe::ClearCache(engine);
        REQUIRE(engine.WaitForRequests());
        fixture.clock.Advance(10000);
        if (refusedAt.size() == 2 && !newSent) {
            // While the refused play waits, a newer one goes out.
            CHECK(engine.GetStatusText().find("\r\n" + warning) != std::string::npos);
            CZimblerProbe::Cache(engine).AddSubmission(Stamped("New"));
            newSent = true;
        }
        // The listener goes on listening: the service takes a play every five minutes, which
        // tells the refused play's fault from the service's.
        if (tick % 30 == 29 && !std::filesystem::exists(dir.File("refused.txt"))) {
            CZimblerProbe::Cache(engine).AddSubmission(Stamped("Later" + std::to_string(later++)));
        }
    }
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 0);
    // The 49 A plays other than A37 plus New make 50, plus each Later play.
    REQUIRE(accepted.size() == size_t(50 + later));
    CHECK(std::count(accepted.begin(), accepted.end(), "New") == 1);
    // New was accepted after the second solo refusal, not held behind A37.
    CHECK(refusalsBeforeNew == 2);
    // The halving found the play within a few minutes.
    REQUIRE(refusedAt.size() >= 3);
    // Halving from 50 isolates the play within five minutes.
    CHECK(refusedAt[0] - start < 300);
    // Each wait doubles from 15 seconds (the tick comes within ten seconds of it) up to an hour;
    // it is set aside at the first refusal an hour or more after the first one.
    for (size_t i = 1; i < refusedAt.size(); ++i) {
        CAPTURE(i);
        // The wait before refusal i is 15 << (i - 1), capped at an hour: 15, 30, 60 and so on up
        // to 1920, then 3600 from the ninth.
        const long long wait = std::min(15LL << (i - 1), 3600LL);
        CHECK(refusedAt[i] - refusedAt[i - 1] >= wait);
        CHECK(refusedAt[i] - refusedAt[i - 1] <= wait + 20);
    }
    CHECK(refusedAt.back() - refusedAt.front() >= 3600);
    CHECK(refusedAt[refusedAt.size() - 2] - refusedAt.front() < 3600);
    // The set-aside line is artist, title, an empty field, length, played time, path and the
    // service's reason, ending in CRLF.
    CHECK(CTempDir::ReadAll(dir.File("refused.txt")) ==
          "A37\tTitle\t\t215\t" + refused.GetPlayedAt() + "\tc:\\music\\song.mp3\t" + reason +
              "\r\n");
    // Requests are numbered from 0, so the last one's ReqID is the count minus one.
    CHECK(log.Count("CZimbler::ThreadCallback\t\tERROR - ReqID " +
                    std::to_string(fixture.http.Requests().size() - 1) +
                    ", The service keeps refusing 'A37 - Title' @ " + refused.GetPlayedAt() + " (" +
                    reason + ") - set aside in " + dir.Path() + "\\refused.txt") == 1);
    const std::string status = engine.GetStatusText();
    // The warning is the last line of the status text.
    CHECK(status.substr(status.rfind("\r\n") + 2) == warning);
}

TEST_CASE(
    "a service that refuses every request for two hours parks nothing: every play stays cached, "
    "one warning names its reason, the batches wait up to an hour, and all go once it takes "
    "plays again") {
    const std::string reason = "Database unavailable";
    CProtocolFixture fixture;
    CTempDir dir;
    bool refusing = true;
    std::vector<time_t> sentAt;
    std::vector<std::string> accepted;
    fixture.http.Respond([&](const std::string& body) {
        // Every send is timed, refused or not.
        sentAt.push_back(fixture.clock.Now());
        if (refusing) {
            return CScriptedAnswer{200, "FAILED " + reason + "\n"};
        }
        for (size_t at = body.find("&a["); at != std::string::npos; at = body.find("&a[", at + 1)) {
            const size_t value = body.find('=', at) + 1;
            accepted.push_back(body.substr(value, body.find('&', value) - value));
        }
        return CScriptedAnswer{200, "OK\n"};
    });
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::SetFolders(engine, CZimblerProbe::WorkingDir(engine), dir.Path() + "\\");
    CZimblerProbe::Cache(engine).Load(dir.Path(), "");
    for (int i = 0; i < 50; ++i) {
        CZimblerProbe::Cache(engine).AddSubmission(Stamped("A" + std::to_string(i)));
    }
    engine.Handshaken(kResponse);
    const time_t start = fixture.clock.Now();
    // Two hours of 10 s ticks.
    while (fixture.clock.Now() - start < 7200) {
        CZimblerProbe::ClearCache(engine);
        REQUIRE(engine.WaitForRequests());
        fixture.clock.Advance(10000);
    }
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 50);
    // All 50 plays are still in the file as raw records.
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")).size() == 50 * sizeof(CSubmission));
    // When every play is refused, none is set aside.
    CHECK(!std::filesystem::exists(dir.File("refused.txt")));
    const std::string status = engine.GetStatusText();
    // The first and last "Warning" are at the same place, so there is one warning.
    CHECK(status.find("Warning") == status.rfind("Warning"));
    CHECK(status.substr(status.rfind("\r\n") + 2) ==
          "Warning\tThe service refuses every play: " + reason);
    const std::vector<std::string> lines = log.Lines();
    CHECK(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
              return line.find("The service refuses every play (" + reason + ")") !=
                     std::string::npos;
          }) == 1);
    // Less and less often, but at least once an hour (the tick comes within ten seconds).
    REQUIRE(sentAt.size() >= 2);
    for (size_t i = 1; i < sentAt.size(); ++i) {
        CAPTURE(i);
        // No gap between sends exceeds an hour plus one tick.
        CHECK(sentAt[i] - sentAt[i - 1] <= 3600 + 10);
    }
    // By the end the wait has grown to at least half an hour.
    CHECK(sentAt.back() - sentAt[sentAt.size() - 2] >= 1800);
    // Fewer than 30 sends, against about 720 ticks.
    CHECK(sentAt.size() < 30);

    refusing = false;
    // 800 ticks give time for the current wait and all the batches.
    for (int tick = 0; tick < 800 && CZimblerProbe::Cache(engine).GetCount() > 0; ++tick) {
        CZimblerProbe::ClearCache(engine);
        REQUIRE(engine.WaitForRequests());
        fixture.clock.Advance(10000);
    }
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 0);
    std::sort(accepted.begin(), accepted.end());
    // After sorting, unique changes nothing, so no play was accepted twice.
    CHECK(std::unique(accepted.begin(), accepted.end()) == accepted.end());
    CHECK(accepted.size() == 50);
    // The warning goes away once the service takes plays again.
    CHECK(engine.GetStatusText().find("Warning") == std::string::npos);
}

TEST_CASE(
    "the plays set aside go back into the cache at its end, as many as fit in its 1000; the rest "
    "stay in refused.txt") {
    CProtocolFixture fixture;
    CTempDir dir;
    std::string cacheBytes;
    // 998 plays leave room for two more in the cache's 1000.
    for (int i = 0; i < 998; ++i) {
        const CSubmission play = Stamped("C" + std::to_string(i));
        cacheBytes.append(reinterpret_cast<const char*>(&play), sizeof(play));
    }
    CTempDir::WriteAll(dir.File("harkvale.99.cache"), cacheBytes);
    // Built with the single byte "\xF6". refused.txt holds it as UTF-8 "\xC3\xB6", so reading the
    // line back must convert it.
    CSubmission first = Record("Mot\xF6rfolk", "A & B");
    std::string("2004-06-01 18:30:05").copy(first.m_playedAt, 19);
    const std::string third = "Old\tThird\t\t200\t2004-05-03 10:00:00\tc:\\c.mp3\tlater\r\n";
    // A line that is no play stays, as does a last one without its line end.
    const std::string note = "a note\r\n", unended = "written by hand";
    CTempDir::WriteAll(dir.File("refused.txt"),
                       "Mot\xC3\xB6rfolk\tA & B\t\t215\t2004-06-01 18:30:05\tc:\\music\\song.mp3"
                       "\tin the future\r\n" +
                           note +
                           "Old\tSecond\t\t200\t2004-05-02 10:00:00\tc:\\b.mp3\tin the "
                           "future\r\n" +
                           third + unended);
    CProtocolEngine engine(fixture.Platform());
    // Started disabled: the cache file was never read, and must be before it is written.
    CZimblerProbe::SetFolders(engine, CZimblerProbe::WorkingDir(engine), dir.Path() + "\\");
    // Two fit: the Mot\xF6rfolk play and Second. Third stays in the file.
    CHECK(engine.SendRefusedPlaysAgain() == 2);
    CCacheManager& cache = CZimblerProbe::Cache(engine);
    REQUIRE(cache.GetCount() == 1000);
    CHECK(cache.GetAt(0).GetArtist() == "C0");
    const CSubmission back = cache.GetAt(998);
    // The restored play matches the directly built record byte for byte, padding included.
    CHECK(std::string(reinterpret_cast<const char*>(&back), sizeof(back)) ==
          std::string(reinterpret_cast<const char*>(&first), sizeof(first)));
    CHECK(cache.GetAt(999).GetTitle() == "Second");
    // The cache file is written with all 1000 records even though it was never loaded.
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")).size() == 1000 * sizeof(CSubmission));
    CHECK(CTempDir::ReadAll(dir.File("refused.txt")) == note + third + unended);
    const std::string status = engine.GetStatusText();
    CHECK(status.substr(status.rfind("\r\n") + 2) == "Warning\tThe service refuses 1 play: ");
    // A full cache takes nothing; once there is room the last one goes back, and the file with it.
    CHECK(engine.SendRefusedPlaysAgain() == 0);
    CHECK(CTempDir::ReadAll(dir.File("refused.txt")) == note + third + unended);
    // Frees one slot for the remaining play.
    cache.RemoveAt(0);
    CHECK(engine.SendRefusedPlaysAgain() == 1);
    CHECK(cache.GetAt(999).GetTitle() == "Third");
    // Third has left the file. Lines that are not plays stay.
    CHECK(CTempDir::ReadAll(dir.File("refused.txt")) == note + unended);
    cache.RemoveAt(0);
    // No plays are left to move. The file keeps its other lines untouched.
    CHECK(engine.SendRefusedPlaysAgain() == 0);
    CHECK(CTempDir::ReadAll(dir.File("refused.txt")) == note + unended);
    CHECK(engine.GetStatusText().find("Warning") == std::string::npos);
}

TEST_CASE(
    "a rewrite of refused.txt that fails once is tried again: the plays moved back do not "
    "stay in it as well, to go twice") {
    const std::string play = "Old\tSecond\t\t200\t2004-05-02 10:00:00\tc:\\b.mp3\tlater\r\n";
    // The cache file is saved first (its own replace is the first); then refused.txt goes, or is
    // rewritten with what stays in it.
    struct Case {
        // operation is the file operation armed to fail, and call is which call of it fails.
        std::string name, operation;
        int call;
        std::string rest;
    } cases[] = {
        {"its delete fails", "file.Delete", 1, ""},
        {"its replace fails", "file.Replace", 2, "a note\r\n"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CProtocolFixture fixture;
        CTempDir dir;
        CTempDir::WriteAll(dir.File("refused.txt"), play + c.rest);
        CFaults faults;
        // Only the c.call-th call of the operation fails, so the retry succeeds.
        faults.Arm(c.operation, c.call);
        CFaultyFileSystem files(faults);
        CScopedFileSystem installed(files);
        CProtocolEngine engine(fixture.Platform());
        CZimblerProbe::SetFolders(engine, CZimblerProbe::WorkingDir(engine), dir.Path() + "\\");
        CHECK(engine.SendRefusedPlaysAgain() == 1);
        // Exactly the armed fault fired.
        CHECK(faults.Failures() == 1);
        CHECK(CZimblerProbe::Cache(engine).GetCount() == 1);
        // The moved play is gone from refused.txt. Only the non-play rest stays, so the play
        // cannot be sent twice.
        CHECK(CTempDir::ReadAll(dir.File("refused.txt")) == c.rest);
    }
}

TEST_CASE(
    "the unsent plays of both players are exported as UTF-8 lines, those set aside marked with "
    "the service's reason, the caches unchanged") {
    CTempDir dir;
    // The tab inside the title is exported as a space ("A B") so it cannot split the columns.
    CSubmission play = Record("Mot\xF6rfolk", "A\tB");
    std::string("2004-06-01 18:30:05").copy(play.m_playedAt, 19);
    const std::string cacheBytes(reinterpret_cast<const char*>(&play), sizeof(play));
    CTempDir::WriteAll(dir.File("harkvale.99.cache"), cacheBytes);
    CTempDir::WriteAll(dir.File("refused.txt"),
                       "Old\tSong\t\t200\t2004-05-01 10:00:00\tc:\\b.mp3\tin the future\r\n");
    // The 64-bit player's folder, inside the 32-bit player's.
    std::filesystem::create_directories(dir.File("x64"));
    // The 64-bit player's cached play, with the title Record gives by default.
    CSubmission other = Record("Other");
    std::string("2004-06-02 08:00:00").copy(other.m_playedAt, 19);
    const std::string otherBytes(reinterpret_cast<const char*>(&other), sizeof(other));
    CTempDir::WriteAll(dir.File("x64/harkvale.99.cache"), otherBytes);
    CTempDir::WriteAll(dir.File("x64/refused.txt"),
                       "X\tY\t\t100\t2004-05-05 10:00:00\tc:\\x.mp3\t\r\n");
    const std::string header =
        "Artist\tTitle\tAlbum\tLength\tTime played (UTC)\tFile\tRefused by the service\r\n";
    const std::string own =
        "Mot\xC3\xB6rfolk\tA B\t\t215\t2004-06-01 18:30:05\tc:\\music\\song.mp3\t\r\n"
        "Old\tSong\t\t200\t2004-05-01 10:00:00\tc:\\b.mp3\tin the future\r\n";
    // A refused line with an empty reason is exported with "refused" in the last column.
    const std::string of64 =
        "Other\tTitle\t\t215\t2004-06-02 08:00:00\tc:\\music\\song.mp3\t\r\n"
        "X\tY\t\t100\t2004-05-05 10:00:00\tc:\\x.mp3\trefused\r\n";
    CProtocolFixture fixture;
    {
        CProtocolEngine engine(fixture.Platform());
        // Started disabled: the cache file was never read.
        CZimblerProbe::SetFolders(engine, CZimblerProbe::WorkingDir(engine), dir.Path() + "\\");
        // Two unsent plays of its own and two of the 64-bit player's.
        CHECK(engine.ExportUnsentPlays(dir.File("out.txt")) == 4);
        CHECK(CTempDir::ReadAll(dir.File("out.txt")) == header + own + of64);
        // -1 when the export file cannot be created.
        CHECK(engine.ExportUnsentPlays(dir.File("no such folder") + "\\out.txt") == -1);
    }
    {
        // The 64-bit player exports the same plays, its own first.
        CProtocolEngine engine(fixture.Platform());
        // Pointed at the x64 folder, the engine lists its own plays first and the parent folder's
        // after.
        CZimblerProbe::SetFolders(engine, CZimblerProbe::WorkingDir(engine),
                                  dir.Path() + "\\x64\\");
        CHECK(engine.ExportUnsentPlays(dir.File("out64.txt")) == 4);
        CHECK(CTempDir::ReadAll(dir.File("out64.txt")) == header + of64 + own);
    }
    // The uninstaller's export, while no player runs, is the same text.
    std::string text;
    // The static text export reads both folders from the 32-bit player's folder.
    CHECK(CZimbler::UnsentPlaysText(dir.Path() + "\\", text) == 4);
    CHECK(text == header + own + of64);
    // Exporting leaves both cache files byte for byte as they were.
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")) == cacheBytes);
    CHECK(CTempDir::ReadAll(dir.File("x64/harkvale.99.cache")) == otherBytes);
}

TEST_CASE("a play whose save throws after it was added is cached once") {
    CProtocolFixture fixture;
    CTempDir dir;
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::Cache(engine).Load(dir.Path(), "");
    CFaults faults;
    // The first file.Open throws bad_alloc instead of failing.
    faults.ArmThrow("file.Open", 1, std::make_exception_ptr(std::bad_alloc()));
    {
        CFaultyFileSystem throwing(faults);
        CScopedFileSystem installed(throwing);
        CZimblerProbe::SubmitSong(engine, Record("Artist"));  // no handshake yet: cached
    }
    CHECK(faults.Failures() == 1);
    // The play is in the cache once, not twice.
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 1);
    // The file still ends up holding exactly one record.
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")).size() == sizeof(CSubmission));
}

namespace {

// The platform's files, but a write that carries `text` throws, as a log line that runs out of
// memory would.
class CThrowingWrites : public CPassThroughFileSystem {
  public:
    // Any single write whose bytes contain text throws.
    explicit CThrowingWrites(std::string text) : m_text(std::move(text)) {}
    std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) override {
        std::unique_ptr<IFile> file = PlatformFileSystem().Open(path, mode);
        return file ? std::unique_ptr<IFile>(new CFile(*this, std::move(file))) : nullptr;
    }

    // Counts the throws and is read by the test after the requests end.
    std::atomic<int> thrown{0};

  private:
    class CFile : public IFile {
      public:
        CFile(CThrowingWrites& owner, std::unique_ptr<IFile> file)
            : m_owner(owner), m_file(std::move(file)) {}
        std::size_t Read(void* buffer, std::size_t size) override {
            return m_file->Read(buffer, size);
        }
        bool Write(const void* data, std::size_t size) override {
            // Checks each write on its own, so text split across two writes would not match.
            if (std::string(static_cast<const char*>(data), size).find(m_owner.m_text) !=
                std::string::npos) {
                ++m_owner.thrown;
                throw std::bad_alloc();
            }
            return m_file->Write(data, size);
        }
        bool Flush() override { return m_file->Flush(); }
        bool SeekToEnd() override { return m_file->SeekToEnd(); }

      private:
        CThrowingWrites& m_owner;
        std::unique_ptr<IFile> m_file;
    };
    std::string m_text;
};

}  // namespace

TEST_CASE("a play the service accepted is not cached when handling its answer throws") {
    CProtocolFixture fixture;
    fixture.http.Script("POST", {{200, "OK\n"}});
    CTempDir dir;
    // The log line of an accepted play contains "accepted OK", so handling the answer throws after
    // the service took the play.
    CThrowingWrites files("accepted OK");
    CScopedFileSystem installed(files);
    CCapturedLog log;  // its lines go through the throwing writes
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::Cache(engine).Load(dir.Path(), "");
    engine.Handshaken(kResponse);
    CZimblerProbe::SubmitSong(engine, Record("Artist"));
    REQUIRE(engine.WaitForRequests());
    CHECK(files.thrown == 1);
    CHECK(fixture.http.Requests().size() == 1);
    // The play is not put back into the cache after the throw.
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 0);
    // No cache file was ever created.
    CHECK_FALSE(FileSystem().Exists(dir.File("harkvale.99.cache")));
}
