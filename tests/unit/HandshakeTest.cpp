// The handshake against a scripted service: request bytes, each kind of answer, the retry wait.
#include <doctest/doctest.h>

#include <string>

#include "core/Dates.h"
#include "protocol/MD5.h"
#include "support/CapturedLog.h"
#include "support/ProtocolEngine.h"
#include "support/ZimblerProbe.h"

namespace {

// The engine's stored password digest as the fixture is taken to hold it. Every expected challenge
// response is built from it, so it must match CProtocolFixture's settings or each response check
// fails.
const std::string kPasswordDigest = "5f933566e6a228758725650790720349";

// Expected challenge response: the MD5 hex of the password digest with the challenge appended.
// ResponseTo("chal") hashes the 32 digest characters followed by "chal".
std::string ResponseTo(const std::string& challenge) {
    return CMD5((kPasswordDigest + challenge).c_str()).GetHex();
}

// Seconds from now to the next handshake, as the engine's fields say.
int WaitSeconds(CZimbler& engine) {
    // Adds handshakeWaitMinutes to the last attempt's time and measures the span to the manual
    // clock's now. Right after an attempt, with the clock untouched, a wait of 2 minutes reads as
    // 120 seconds.
    return int(Dates::SecondsBetween(
        Dates::Add(engine.Snapshot().lastHandshakeAttempt,
                   Dates::Span(0, 0, engine.Snapshot().handshakeWaitMinutes, 0)),
        Dates::Now()));
}

}  // namespace

// Checks the exact shape of one handshake request: verb, host, port, query object, user agent,
// proxy, flags, and what was sent. The test reads everything from the recorded request and the
// engine's snapshot.
TEST_CASE("a handshake is one GET of the query on the host's root, with the client's identity") {
    CProtocolFixture fixture;
    // A full answer has four lines in order: version status, challenge, submit URL, and "INTERVAL"
    // with seconds.
    fixture.http.Script("GET", {{200, "UPTODATE\nabc\nhttp://post.example.org/p\nINTERVAL 1\n"}});
    CProtocolEngine engine(fixture.Platform());
    EditSettings(engine, [&](ZimblerSettings& s) {
        // The "&" and "=" in the name pass unescaped, so the object ends in "u=a&u=b". A change to
        // escaping shows up here.
        s.username = "a&u=b";  // sent raw
    });
    CZimblerProbe::DoHandshake(engine);
    // The handshake runs on a request thread. Waiting before reading Requests or the snapshot
    // keeps the checks from racing it, and REQUIRE stops the case if the wait gives up.
    REQUIRE(engine.WaitForRequests());

    const auto requests = fixture.http.Requests();
    REQUIRE(requests.size() == 1);
    CHECK(requests[0].verb == "GET");
    CHECK(requests[0].host == ZIMBLER_DEFAULT_SUBMIT_HOST);
    CHECK(requests[0].port == 80);
    // With no Server box set, the query goes to the default host's root: the object starts with
    // "?" and has no path.
    CHECK(requests[0].object == "?hs=true&p=1.1&v=&c=wmp&u=a&u=b");
    CHECK(requests[0].userAgent == "Harkvale for WMP/wmp/");
    CHECK(requests[0].proxyName == "");
    // The exact flag set is compared, so any flag added or dropped fails the test.
    CHECK(requests[0].flags == (kHttpFlagReload | kHttpFlagNoCacheWrite | kHttpFlagPragmaNoCache |
                                kHttpFlagNoCookies | kHttpFlagNoAutoRedirect | kHttpFlagNoAuth));
    // One send, with empty extra headers and an empty body: a handshake GET carries nothing.
    CHECK(requests[0].headers == std::vector<std::string>{""});
    CHECK(requests[0].bodies == std::vector<std::string>{""});
    // Every handle the request opened through the HTTP seam must be closed once the request thread
    // has finished.
    CHECK(fixture.http.OpenHandles() == 0);
    CHECK(engine.Snapshot().handshakeComplete == 1);
    CHECK(engine.Snapshot().handshakeInProgress == 0);
}

// Table of handshake answers, each run against a fresh engine seeded with an old challenge
// response and an interval of 3. Each row gives the flags, submit address, interval and last
// response expected after it, plus one log line that must appear exactly once.
TEST_CASE("handshake answers lead to the documented state") {
    const std::string old = "ffffffffffffffffffffffffffffffff";
    // clang-format off
    const struct {
        const char* name;
        int status;
        std::string body;
        int complete;
        std::string challengeResponse, host, path;
        int interval;
        std::string lastResponse;
        // Counted with Count, which must give exactly 1.
        std::string logLine;  // must appear
    } cases[] = {
        {"four lines",                                        200, "UPTODATE\nchal\nhttp://h.example.org:8080/sub/mit?x=1\nINTERVAL 1\n", 1, ResponseTo("chal"), "h.example.org",             "/sub/mit", 1,    "UPTODATE",
         "CZimbler::ThreadCallback\t\tReqID 0, Server handshake completed OK"},
        {"CR LF line ends",                                   200, "UPTODATE\r\nchal\r\nhttp://h.example.org/p\r\nINTERVAL 7\r\n",        1, ResponseTo("chal"), "h.example.org",             "/p",       7,    "UPTODATE\r",
         "CZimbler::ThreadCallback\t\tReqID 0, New Interval is 7"},
        {"three lines keep the challenge",                    200, "UPTODATE\nhttp://h.example.org/p\nINTERVAL 5",                        1, old,                "h.example.org",             "/p",       5,    "UPTODATE",
         "CZimbler::ThreadCallback\t\tReqID 0, Handshake Response - Plugin is uptodate"},
        {"unknown version status still completes",            200, "FAILED\nchal\nhttp://h/p\nINTERVAL 2",                                1, ResponseTo("chal"), "h",                         "/p",       2,    "FAILED",
         "CZimbler::ThreadCallback\t\tERROR - ReqID 0, Unknown version status reponse in handshake"},
        {"bad interval keeps the old one",                    200, "UPTODATE\nchal\nhttp://h/p\nINTERVAL 1x",                             1, ResponseTo("chal"), "h",                         "/p",       3,    "UPTODATE",
         "CZimbler::SetInterval\t\tERROR - Failed to set interval because data was bobbins - 1x"},
        {"an interval beyond an hour is used as an hour",     200, "UPTODATE\nchal\nhttp://h/p\nINTERVAL 2147483647",                     1, ResponseTo("chal"), "h",                         "/p",       3600, "UPTODATE",
         "CZimbler::SetInterval\t\tERROR - Interval 2147483647 is longer than an hour - using 3600"},
        {"and so is one beyond any integer",                  200, "UPTODATE\nchal\nhttp://h/p\nINTERVAL 99999999999999999999999",        1, ResponseTo("chal"), "h",                         "/p",       3600, "UPTODATE",
         "CZimbler::ThreadCallback\t\tReqID 0, New Interval is 3600"},
        {"an hour is taken as it is",                         200, "UPTODATE\nchal\nhttp://h/p\nINTERVAL 3600",                           1, ResponseTo("chal"), "h",                         "/p",       3600, "UPTODATE",
         "CZimbler::SetInterval\t\tNew interval 3600"},
        {"empty interval logs the old value",                 200, "UPTODATE\nchal\nhttp://h/p\nINTERVAL  ",                              1, ResponseTo("chal"), "h",                         "/p",       3,    "UPTODATE",
         "CZimbler::ThreadCallback\t\tReqID 0, New Interval is 3"},
        {"a challenge of white space keeps the old response", 200, "UPTODATE\n \t \nhttp://h/p\nINTERVAL 1\n",                            1, old,                "h",                         "/p",       1,    "UPTODATE",
         "CZimbler::ThreadCallback\t\tReqID 0, Server handshake completed OK"},
        {"no interval line",                                  200, "UPTODATE\nchal\nhttp://h/p\nNOPE",                                    1, ResponseTo("chal"), "h",                         "/p",       3,    "UPTODATE",
         "CZimbler::ThreadCallback\t\tERROR - ReqID 0, Missing Interval from handshake"},
        {"a URL that cannot be split",                        200, "UPTODATE\nchal\nnot a url\nINTERVAL 1",                               1, ResponseTo("chal"), ZIMBLER_DEFAULT_SUBMIT_HOST, "",         1,    "UPTODATE",
         "CZimbler::SetSubmitURL\t\tERROR - CrackURL failed for not a url"},
        {"a line break hidden in the path is refused",        200, "UPTODATE\nchal\nhttp://h/p%0d%0aX: y\nINTERVAL 1",                    1, ResponseTo("chal"), ZIMBLER_DEFAULT_SUBMIT_HOST, "",         1,    "UPTODATE",
         "CZimbler::SetSubmitURL\t\tERROR - CrackURL failed for http://h/p%0d%0aX: y"},
        {"FAILED with a reason",                              200, "FAILED in maintenance\n",                                             0, old,                ZIMBLER_DEFAULT_SUBMIT_HOST, "",         3,    "FAILED in maintenance",
         "CZimbler::ThreadCallback\t\tERROR - ReqID 0,  in maintenance"},
        {"two unexpected lines",                              200, "BADAUTH\nwho?\n",                                                     0, old,                ZIMBLER_DEFAULT_SUBMIT_HOST, "",         3,    "BADAUTH",
         "CZimbler::ThreadCallback\t\tERROR - ReqID 0, Unexpected handshake response - 2 responses received - BADAUTH\nwho?\n"},
        {"markup without a script",                           200, "<html>busy</html>",                                                   0, old,                ZIMBLER_DEFAULT_SUBMIT_HOST, "",         3,    "UNREADABLE",
         "CZimbler::ThreadCallback\t\tERROR - ReqID 0, Last response from the server was unreadable (<html>busy</html>)"},
        {"server error",                                      503, "",                                                                    0, old,                ZIMBLER_DEFAULT_SUBMIT_HOST, "",         3,    "UNREADABLE",
         "CZimbler::ThreadCallback\t\tReqID 0, Submission is '', Response is , Status Code 503"},
        // The answer's first log line keeps its status code however long the answer is.
        {"a long answer",                                     200, "UPTODATE\n" + std::string(2000, 'x'),                                 0, old,                ZIMBLER_DEFAULT_SUBMIT_HOST, "",         3,    "UPTODATE",
         "CZimbler::ThreadCallback\t\tReqID 0, Submission is '', Response is UPTODATE\n" + std::string(91, 'x') + ", Status Code 200"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Row notes. In "CR LF line ends", host and path are trimmed, but lastResponse keeps its
        // "\r". "three lines" keeps the old response only because one was seeded. Intervals over
        // 3600 become 3600. Markup and a 503 both leave lastResponse as "UNREADABLE". In "a long
        // answer", the logged response is cut to 100 characters: "UPTODATE\n" is 9, plus 91 x's.
        CAPTURE(std::string(c.name));
        // A new fixture and log for each row, so scripted answers and counted lines never carry
        // over between rows.
        CProtocolFixture fixture;
        fixture.http.Script("GET", {{c.status, c.body}});
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        // The seeded old response shows which answers replace the challenge and which leave it.
        // Rows expecting `old` must not touch it.
        ProbeState(engine).challengeResponse = old;
        // An interval of 3 is distinct from every scripted one, so rows that keep the old interval
        // can be told from rows that set it.
        ProbeState(engine).submitInterval = 3;
        CZimblerProbe::DoHandshake(engine);
        REQUIRE(engine.WaitForRequests());

        CHECK(engine.Snapshot().handshakeComplete == c.complete);
        CHECK(engine.Snapshot().handshakeInProgress == 0);
        CHECK(engine.Snapshot().challengeResponse == c.challengeResponse);
        CHECK(engine.Snapshot().submitHost == c.host);
        CHECK(engine.Snapshot().submitPath == c.path);
        CHECK(engine.Snapshot().submitInterval == c.interval);
        CHECK(engine.Snapshot().lastResponse == c.lastResponse);
        // A handshake answer of any kind leaves disconnectReason empty.
        CHECK(engine.Snapshot().disconnectReason == "");  // only submissions set it
        // A failed handshake waits two minutes from its answer, a good one one minute.
        CHECK(engine.Snapshot().handshakeWaitMinutes == (c.complete ? 1 : 2));
        // The same wait seen through the dates: 60 seconds after a completed handshake, 120 after
        // a failed one, since the manual clock has not moved since the attempt.
        CHECK(WaitSeconds(engine) == (c.complete ? 60 : 120));
        CHECK(log.Count(c.logLine) == 1);
    }
}

// The challenge arrives with leading spaces and a CR LF. It is trimmed to "chal", and the log
// shows the response only as 32 asterisks, the length of an MD5 hex string.
TEST_CASE("the challenge response never reaches the log") {
    CProtocolFixture fixture;
    fixture.http.Script("GET", {{200, "UPTODATE\n  chal\r\nhttp://h/p\nINTERVAL 1\n"}});
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::DoHandshake(engine);
    REQUIRE(engine.WaitForRequests());

    CHECK(log.Count("CZimbler::SetChallenge\t\tNew Challenge chal, Response is " +
                    std::string(32, '*')) == 1);
    // The stored response is still the real one; only the log hides it.
    const std::string response = ResponseTo("chal");
    CHECK(engine.Snapshot().challengeResponse == response);
    // Every captured line is searched, so neither the response nor the password digest may appear
    // in any log line.
    for (const std::string& line : log.Lines()) {
        CHECK(line.find(response) == std::string::npos);
        CHECK(line.find(kPasswordDigest) == std::string::npos);
    }
}

// After a refused play resets the handshake, the next handshake goes to the host named by the
// first answer and to its root, not to that answer's path. The second answer then moves the submit
// address.
TEST_CASE("a second handshake after a completed one goes to the root of the current host") {
    CProtocolFixture fixture;
    fixture.http.Script("GET", {{200, "UPTODATE\nc1\nhttp://first.example.org/one\nINTERVAL 1\n"},
                                {200, "UPTODATE\nc2\nhttp://second.example.org/two\nINTERVAL 1"}});
    // The service then refuses a play, which asks for a new handshake.
    fixture.http.Script("POST", {{200, "BADAUTH\n"}});
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::DoHandshake(engine);
    REQUIRE(engine.WaitForRequests());
    // The first answer set an interval of 1 second. Two seconds on, the play is sent at once
    // instead of waiting.
    fixture.clock.Advance(2000);  // past the interval
    CSubmission record;
    record.Set("Artist", "Title", "", "200", "c:\\m.mp3", "");
    CZimblerProbe::SubmitSong(engine, record);
    REQUIRE(engine.WaitForRequests());
    REQUIRE(engine.Snapshot().handshakeComplete == 0);
    CZimblerProbe::DoHandshake(engine);
    REQUIRE(engine.WaitForRequests());

    const auto requests = fixture.http.Requests();
    // Two handshakes plus one play. A second POST or a skipped handshake changes this count.
    REQUIRE(requests.size() == 3);
    CHECK(requests[1].verb == "POST");
    CHECK(requests[1].host == "first.example.org");
    CHECK(requests[1].object == "/one");
    CHECK(requests[2].verb == "GET");
    CHECK(requests[2].host == "first.example.org");
    // "joe" is the user name CProtocolFixture's settings hold, as the query shows.
    CHECK(requests[2].object == "?hs=true&p=1.1&v=&c=wmp&u=joe");
    CHECK(engine.Snapshot().handshakeComplete == 1);
    // The second answer's URL takes effect only after its handshake completes.
    CHECK(engine.Snapshot().submitHost == "second.example.org");
    CHECK(engine.Snapshot().submitPath == "/two");
    CHECK(engine.Snapshot().challengeResponse == ResponseTo("c2"));
}

// Table of preconditions. "due" is the baseline that sends one GET, and each other row takes away
// one thing the handshake needs, so no request is made.
TEST_CASE("a handshake starts only when it is due and everything it needs is there") {
    const struct {
        const char* name;
        // A plain function pointer: the table's lambdas capture nothing, so each converts to one.
        void (*setUp)(CProtocolEngine&, CProtocolFixture&);
        size_t requests;
    } cases[] = {
        // clang-format off
        {"due",              [](CProtocolEngine&, CProtocolFixture&) {},                                                         1},
        {"no user name",     [](CProtocolEngine& e, CProtocolFixture&) { EditSettings(e, [](ZimblerSettings& s) { s.username = ""; }); }, 0},
        {"no password",      [](CProtocolEngine& e, CProtocolFixture&) { EditSettings(e, [](ZimblerSettings& s) { s.password = ""; }); }, 0},
        {"disabled",         [](CProtocolEngine& e, CProtocolFixture&) { ProbeState(e).settings.enabled = 0; },                  0},
        {"already complete", [](CProtocolEngine& e, CProtocolFixture&) { e.Handshaken(); },                                      0},
        {"in progress",      [](CProtocolEngine& e, CProtocolFixture&) { ProbeState(e).handshakeInProgress = 1; },               0},
        {"wait not over",    [](CProtocolEngine& e, CProtocolFixture&) { ProbeState(e).lastHandshakeAttempt = Dates::Add(Dates::Now(), Dates::Span(0, 0, -1, 0)); }, 0},
        {"offline",          [](CProtocolEngine&, CProtocolFixture& f) { f.connection.connected = 0; f.connection.flags = 0; }, 0},
        // clang-format on
    };
    // Row notes. "wait not over" stamps the last attempt a minute before now, which falls inside
    // the wait. "offline" has the connection seam report no connection and no flags.
    for (const auto& c : cases) {
        CAPTURE(std::string(c.name));
        CProtocolFixture fixture;
        fixture.http.Script("GET", {{200, "UPTODATE\nchal\nhttp://h/p\nINTERVAL 1\n"}});
        CProtocolEngine engine(fixture.Platform());
        c.setUp(engine, fixture);
        CZimblerProbe::DoHandshake(engine);
        // Also passes when nothing was started, so rows that expect no request still reach the
        // count.
        REQUIRE(engine.WaitForRequests());
        CHECK(fixture.http.Requests().size() == c.requests);
    }
}

// After a failed handshake, an attempt at exactly 120 seconds is refused. One a second later goes
// out, so the wait must be strictly exceeded.
TEST_CASE("a failed handshake is retried at the first attempt more than two minutes later") {
    CProtocolFixture fixture;
    fixture.http.Script("GET",
                        {{200, "FAILED busy\n"}, {200, "UPTODATE\nc\nhttp://h/p\nINTERVAL 1"}});
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::DoHandshake(engine);
    REQUIRE(engine.WaitForRequests());
    // 120000 ms is exactly the two-minute wait that a failed handshake sets.
    fixture.clock.Advance(120000);
    CZimblerProbe::DoHandshake(engine);  // exactly two minutes: not yet
    REQUIRE(engine.WaitForRequests());
    CHECK(fixture.http.Requests().size() == 1);
    // 121000 ms since the failure, now past the wait.
    fixture.clock.Advance(1000);
    CZimblerProbe::DoHandshake(engine);
    REQUIRE(engine.WaitForRequests());
    CHECK(fixture.http.Requests().size() == 2);
    CHECK(engine.Snapshot().handshakeComplete == 1);
    // Two requests took ids 0 and 1. The refused attempt at two minutes made no request and used
    // no id.
    CHECK(engine.Snapshot().nextRequestId == 2);
}

// Without a seeded old response, a missing, empty or blank challenge fails the first handshake.
// The table case above completes with three lines only because it had one. Each body must log
// "Missing Challenge" once, wait 120 seconds, and succeed on the retry.
TEST_CASE("a first handshake without a usable challenge fails, and is tried again") {
    for (const char* body :
         {"UPTODATE\nhttp://h/p\nINTERVAL 1\n", "UPTODATE\r\n\r\nhttp://h/p\r\nINTERVAL 1\r\n",
          "UPTODATE\n \t\nhttp://h/p\nINTERVAL 1\n"}) {
        CAPTURE(std::string(body));
        CProtocolFixture fixture;
        fixture.http.Script("GET", {{200, body}, {200, "UPTODATE\nc\nhttp://h/p\nINTERVAL 1"}});
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        CZimblerProbe::DoHandshake(engine);
        REQUIRE(engine.WaitForRequests());
        CHECK(engine.Snapshot().handshakeComplete == 0);
        CHECK(log.Count("CZimbler::ThreadCallback\t\tERROR - ReqID 0, Missing Challenge from "
                        "handshake") == 1);
        CHECK(log.Count("Server handshake completed OK") == 0);
        CHECK(WaitSeconds(engine) == 120);
        // The status text reports the same 120-second wait the dates give.
        CHECK(engine.GetStatusText().find("Conn. Status\tHandshaking in approx 120s") !=
              std::string::npos);
        // 121 seconds clears the 120-second wait by one second.
        fixture.clock.Advance(121000);
        CZimblerProbe::DoHandshake(engine);
        REQUIRE(engine.WaitForRequests());
        CHECK(fixture.http.Requests().size() == 2);
        CHECK(engine.Snapshot().handshakeComplete == 1);
        // The retry's challenge "c" replaces the empty response.
        CHECK(engine.Snapshot().challengeResponse == ResponseTo("c"));
    }
}

// Table of "UPDATE" first lines. `asked` counts questions put to the user, `opened` counts
// addresses handed to the shell, and `refused` marks rows whose address must be logged as refused.
// Only http or https with a plain host is ever offered.
TEST_CASE("an UPDATE answer keeps the address and offers only a plain web address to the shell") {
    // clang-format off
    const struct {
        const char* firstLine;
        int showUpgradeInfo, answer;
        std::string url;
        size_t asked, opened;
        // Compared as a 0 or 1 count of the refusal log line.
        bool refused;  // logged as an address whose authority could mislead
    } cases[] = {
        {"UPDATE http://www.example.org/get\r",          1, kIdYes, "http://www.example.org/get",            1, 1, false},
        {"UPDATE HTTPS://dl.example.org:8443/a\\b@c%41", 1, kIdYes, "HTTPS://dl.example.org:8443/a\\b@c%41", 1, 1, false},
        {"UPDATE http://www.example.org/get",            1, kIdNo,  "http://www.example.org/get",            1, 0, false},
        {"UPDATE http://www.example.org/get",            0, kIdYes, "http://www.example.org/get",            0, 0, false},
        // Nothing else is offered at all.
        {"UPDATE file:///c:/windows/system32/calc.exe",  1, kIdYes, "file:///c:/windows/system32/calc.exe",  0, 0, false},
        {"UPDATE http:///no-host",                       1, kIdYes, "http:///no-host",                       0, 0, false},
        {"UPDATE    ",                                   1, kIdYes, "",                                      0, 0, false},
        // Browsers read a backslash as "/": this opens evil.example, not the host after the "@".
        {"UPDATE http://evil.example\\@www.harkvale.com/setup.exe", 1, kIdYes, "http://evil.example\\@www.harkvale.com/setup.exe", 0, 0, true},
        {"UPDATE https://www.harkvale.com@evil.example/setup.exe",  1, kIdYes, "https://www.harkvale.com@evil.example/setup.exe",  0, 0, true},
        {"UPDATE http://www.harkvale.com%2fx.evil.example/setup",   1, kIdYes, "http://www.harkvale.com%2fx.evil.example/setup",   0, 0, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        CAPTURE(std::string(c.firstLine));
        CProtocolFixture fixture;
        // The user's answer to the question; kIdNo leaves nothing opened.
        fixture.questions.answer = c.answer;
        fixture.http.Script("GET",
                            {{200, std::string(c.firstLine) + "\nch\nhttp://h/p\nINTERVAL 1"}});
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        // With showUpgradeInfo 0 the user is never asked, though the address is still stored.
        EditSettings(engine, [&](ZimblerSettings& s) { s.showUpgradeInfo = c.showUpgradeInfo; });
        CZimblerProbe::DoHandshake(engine);
        REQUIRE(engine.WaitForRequests());
        // The address is stored as given, with a trailing "\r" trimmed, even when it is refused or
        // not offered.
        CHECK(engine.Snapshot().upgradeUrl == c.url);
        // Whatever happens to the upgrade offer, the handshake itself completes.
        CHECK(engine.Snapshot().handshakeComplete == 1);
        CHECK(fixture.questions.asked.size() == c.asked);
        CHECK(fixture.questions.opened.size() == c.opened);
        // The question holds the whole address on its own line, so the user sees exactly what the
        // shell would open.
        if (c.asked) {
            // The whole address the shell would open, on a line of its own.
            CHECK(fixture.questions.asked[0] ==
                  "Harkvale for WMP: There is a new version of the Harkvale plugin available "
                  "from\n\n" +
                      c.url + "\n\nWould you like to visit the web site to download it?");
            CHECK(fixture.questions.flags == (kMbYesNo | kMbIconQuestion));
        }
        if (c.opened) {
            CHECK(fixture.questions.opened[0] == c.url);
        }
        // Rows with a backslash, "@" or "%" in the host part log this line once. The file,
        // hostless and empty rows are skipped without it.
        CHECK(log.Count("CZimbler::ThreadCallback\t\tERROR - ReqID 0, Upgrade address refused: its "
                        "host part holds a backslash, @, % or a control character - " +
                        c.url) == (c.refused ? 1 : 0));
    }
}

// SetSubmitURL trims white space and drops user info, port, query and fragment. It decodes %20 in
// the path. Anything not absolute with a host and a numeric port leaves the old host and path in
// place.
TEST_CASE("SetSubmitURL keeps host and path and refuses what is not an absolute URL") {
    const struct {
        const char* url;
        const char* host;
        const char* path;
    } cases[] = {
        {"  http://user:pw@post.example.org:8080/a%20b/c?q=1#f \r\n", "post.example.org", "/a b/c"},
        {"http://post.example.org", "post.example.org", ""},
        {"https://post.example.org?only=query", "post.example.org", ""},
        {"post.example.org/path", "old", "/old"},
        {"http:///path", "old", "/old"},
        {"http://h:port/p", "old", "/old"},
        {"://h/p", "old", "/old"},
    };
    for (const auto& c : cases) {
        CAPTURE(std::string(c.url));
        CProtocolFixture fixture;
        CProtocolEngine engine(fixture.Platform());
        // Seeded values, so rejected rows show that nothing changed.
        ProbeState(engine).submitHost = "old";
        ProbeState(engine).submitPath = "/old";
        CZimblerProbe::SetSubmitURL(engine, c.url);
        CHECK(engine.Snapshot().submitHost == c.host);
        CHECK(engine.Snapshot().submitPath == c.path);
    }
    CProtocolFixture fixture;
    CProtocolEngine engine(fixture.Platform());
    // "/" plus 1023 p's is a 1024-character path, which is not stored. One character shorter,
    // 1023, is taken whole.
    CZimblerProbe::SetSubmitURL(engine,
                                "http://h/" + std::string(1023, 'p'));  // 1024 characters of path
    CHECK(engine.Snapshot().submitPath == "");
    CZimblerProbe::SetSubmitURL(engine, "http://h/" + std::string(1022, 'p'));
    CHECK(engine.Snapshot().submitPath.size() == 1023);
}

// The manual clock reads 18:30:05. A service date of 18:18:05 puts ours 12 minutes ahead. An empty
// date, an unreadable one, or one a year or more off leaves the previous warning as it was.
// 18:40:06 gives "10 minutes behind", and 18:35:05, five minutes off, clears the warning.
TEST_CASE(
    "a handshake compares the service's clock: a warning while ours is off, plays keep "
    "their time") {
    // The manual clock reads 2004-06-01 18:30:05 UTC.
    // clang-format off
    const struct {
        const char* date;
        std::string warning;  // the status text's last line; empty for none
        const char* logged;
    } steps[] = {
        {"Tue, 01 Jun 2004 18:18:05 GMT", "Warning\tYour computer's clock is 12 minutes ahead: the service may refuse plays",
         "CZimbler::CheckClock\t\tERROR - ReqID 0, The computer's clock is 12 minutes ahead of the service's (Tue, 01 Jun 2004 18:18:05 GMT): the service may refuse plays"},
        // No date, or one that cannot be read, changes nothing.
        {"",                              "Warning\tYour computer's clock is 12 minutes ahead: the service may refuse plays",
         nullptr},
        {"yesterday",                     "Warning\tYour computer's clock is 12 minutes ahead: the service may refuse plays",
         nullptr},
        // Nor does one more than a year off: no clock the service keeps.
        {"Fri, 31 Dec 9999 23:59:59 GMT", "Warning\tYour computer's clock is 12 minutes ahead: the service may refuse plays",
         nullptr},
        {"Sat, 01 Jun 2002 18:30:05 GMT", "Warning\tYour computer's clock is 12 minutes ahead: the service may refuse plays",
         nullptr},
        {"01 Jun 2004 18:40:06 GMT",      "Warning\tYour computer's clock is 10 minutes behind: the service may refuse plays",
         nullptr},
        {"Tue, 01 Jun 2004 18:35:05 GMT", "",
         nullptr},
    };
    // clang-format on
    CProtocolFixture fixture;
    // One scripted answer that every step reuses; only the date header changes between steps.
    fixture.http.Script("GET", {{200, "UPTODATE\nchal\nhttp://h/p\nINTERVAL 1\n"}});
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    for (const auto& step : steps) {
        CAPTURE(std::string(step.date));
        // The date header the fake service sends with its answer.
        fixture.http.SetDate(step.date);
        // Clears the completed handshake so DoHandshake sends again for each step.
        engine.ResetHandshake();
        CZimblerProbe::DoHandshake(engine);
        REQUIRE(engine.WaitForRequests());
        REQUIRE(engine.Snapshot().handshakeComplete == 1);
        const std::string status = engine.GetStatusText();
        // The status text's last line, everything after its final CR LF.
        const std::string last = status.substr(status.rfind("\r\n") + 2);
        // With no clock warning, the last line is an empty "Last Message".
        CHECK(last == (step.warning.empty() ? "Last Message\t" : step.warning));
        if (step.logged) {
            CHECK(log.Count(step.logged) == 1);
        }
    }
    // Steps run handshakes with ids 0 to 5. The sixth, dated 18:40:06, logs the "behind" line
    // under ReqID 5.
    CHECK(log.Count("CZimbler::CheckClock\t\tERROR - ReqID 5, The computer's clock is 10 minutes "
                    "behind the service's (01 Jun 2004 18:40:06 GMT): the service may refuse "
                    "plays") == 1);
    // A play is stamped with the computer's time all the same.
    fixture.http.Script("POST", {{200, "OK\n"}});
    // The service's date is 12 minutes behind again, but the play's timestamp must not follow it.
    fixture.http.SetDate("Tue, 01 Jun 2004 18:18:05 GMT");
    // Two seconds later the clock reads 18:30:07, which the play is stamped with.
    fixture.clock.Advance(2000);  // past the interval
    CZimblerProbe::SubmitSong(engine, [] {
        CSubmission record;
        record.Set("Artist", "Title", "", "200", "c:\\m.mp3", "");
        return record;
    }());
    REQUIRE(engine.WaitForRequests());
    // The body's time field is URL-encoded: %2d for "-", %20 for a space, %3a for ":".
    CHECK(fixture.http.Requests().back().bodies[0].find("&i[0]=2004%2d06%2d01%2018%3a30%3a07") !=
          std::string::npos);
}

// ParseServer normalises the Server box. Plain HTTP to port 80 at the root becomes a bare host, an
// empty box means the default, and anything else is kept as a whole address. A rejected text
// returns 0 and leaves the output alone.
TEST_CASE("the Server box takes a host name or a whole address; the next handshake goes there") {
    const struct {
        const char* text;
        int accepted;
        const char* stored;
    } cases[] = {
        {"", 1, ""},
        {"  stats.example.org ", 1, "stats.example.org"},
        {"HTTP://stats.example.org/", 1, "stats.example.org"},
        {"http://10.0.0.2:80", 1, "10.0.0.2"},
        {"stats.example.org:80/", 1, "stats.example.org"},
        // Anything but plain HTTP to port 80 and the root is kept as a whole address.
        {"https://stats.example.org/", 1, "https://stats.example.org"},
        {"HTTPS://stats.example.org:443", 1, "https://stats.example.org"},
        {"https://stats.example.org:8443/hk/hs", 1, "https://stats.example.org:8443/hk/hs"},
        {"stats.example.org:8080", 1, "http://stats.example.org:8080"},
        {"http://stats.example.org/protocol_1.1", 1, "http://stats.example.org/protocol_1.1"},
        {"https://", 0, ""},
        {"https://stats.example.org:0", 0, ""},
        {"https://stats.example.org:65536", 0, ""},
        {"https://stats.example.org:", 0, ""},
        {"https://stats.example.org/hs?x=1", 0, ""},
        {"https://stats.example.org/h%0ds", 0, ""},
        {"https://stats.example.org/h s", 0, ""},
        {"ftp://stats.example.org", 0, ""},
        {"user@stats.example.org", 0, ""},
        {"https://user@stats.example.org", 0, ""},
        {"stats example", 0, ""},
    };
    for (const auto& c : cases) {
        CAPTURE(std::string(c.text));
        // A sentinel that proves a rejected text writes nothing.
        std::string stored = "unchanged";
        CHECK(CZimbler::ParseServer(c.text, stored) == c.accepted);
        CHECK(stored == (c.accepted ? c.stored : "unchanged"));
    }

    CProtocolFixture fixture;
    fixture.http.Script("GET", {{200, "UPTODATE\nchal\nhttp://post.example.org/p\nINTERVAL 0\n"}});
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::DoHandshake(engine);
    REQUIRE(engine.WaitForRequests());
    REQUIRE(engine.Snapshot().handshakeComplete == 1);
    // Before any Server box is set, a completed handshake shows "Connected".
    CHECK(engine.GetStatusText().find("Conn. Status\tConnected\r\n") != std::string::npos);

    engine.SetServer("stats.example.org");
    // SetServer stores the normalised text in the settings at once.
    CHECK(engine.GetSettings().submitHost == "stats.example.org");
    CZimblerProbe::DoHandshake(engine);
    REQUIRE(engine.WaitForRequests());
    // An empty box sends the next handshake back to the default host.
    engine.SetServer("");
    CZimblerProbe::DoHandshake(engine);
    REQUIRE(engine.WaitForRequests());
    const auto requests = fixture.http.Requests();
    REQUIRE(requests.size() == 3);
    CHECK(requests[1].host == "stats.example.org");
    CHECK(requests[2].host == ZIMBLER_DEFAULT_SUBMIT_HOST);

    // The status names a server of the listener's choice.
    engine.SetServer("stats.example.org");
    // After a server change the handshake is reset, and the status names the chosen server.
    CHECK(engine.GetStatusText().find("Conn. Status\tHandshaking Soon (stats.example.org)\r\n") !=
          std::string::npos);
}

// A handshake whose answer arrives after the Server box changed must be thrown away, leaving the
// new host in place. The next handshake goes there.
TEST_CASE("a handshake answered after the Server box changed is dropped; the next goes there") {
    CProtocolFixture fixture;
    fixture.http.Script("GET",
                        {{200, "UPTODATE\nchal\nhttp://post.old.example.org/p\nINTERVAL 0\n"}});
    CProtocolEngine engine(fixture.Platform());
    // Sends are held, so the handshake stays in flight until released.
    fixture.http.HoldSends();
    CZimblerProbe::DoHandshake(engine);
    // Spins until the request is actually blocked in the fake service, so SetServer lands while it
    // is in flight.
    for (CEvent pause; fixture.http.BlockedSends() == 0;) {
        pause.Wait(2);
    }
    engine.SetServer("stats.example.org");
    fixture.http.ReleaseSends();
    REQUIRE(engine.WaitForRequests());
    // Taken, the old server's address would carry every play of the session there.
    const ProtocolState state = engine.Snapshot();
    // The late answer left neither flag set, so a new handshake can start.
    CHECK(state.handshakeComplete == 0);
    CHECK(state.handshakeInProgress == 0);
    CHECK(state.submitHost == "stats.example.org");
    CZimblerProbe::DoHandshake(engine);
    REQUIRE(engine.WaitForRequests());
    const auto requests = fixture.http.Requests();
    REQUIRE(requests.size() == 2);
    CHECK(requests[1].host == "stats.example.org");
}

// Each request's host, port, secure flag, object and Host header follow its own address.
// Handshakes take them from the Server box, and plays from the URL the handshake returned.
TEST_CASE("each request goes by the scheme, host, port and path of its address") {
    const uint32_t kPlain = kHttpFlagReload | kHttpFlagNoCacheWrite | kHttpFlagPragmaNoCache |
                            kHttpFlagNoCookies | kHttpFlagNoAutoRedirect | kHttpFlagNoAuth;
    // clang-format off
    const struct {
        const char* server;
        const char* submitUrl;
        // Compared as a prefix: the rest of the query follows it.
        const char* handshakeHost; int handshakePort; int handshakeSecure; const char* handshakeObject;
        // A Host header carries the port only when it is not the scheme's default, 443 or 80.
        const char* postHost; int postPort; int postSecure; const char* postObject; const char* hostHeader;
    } cases[] = {
        {"https://stats.example.org:8443/hk/hs", "https://post.example.org/sub",
         "stats.example.org", 8443, 1, "/hk/hs?hs=true",
         "post.example.org", 443, 1, "/sub", "Host: post.example.org"},
        {"https://stats.example.org", "https://post.example.org:9443/sub",
         "stats.example.org", 443, 1, "?hs=true",
         "post.example.org", 9443, 1, "/sub", "Host: post.example.org:9443"},
        // A step up from a plain handshake is taken.
        {"stats.example.org", "https://post.example.org/sub",
         "stats.example.org", 80, 0, "?hs=true",
         "post.example.org", 443, 1, "/sub", "Host: post.example.org"},
        {"http://stats.example.org:8080", "http://post.example.org:8081/sub",
         "stats.example.org", 8080, 0, "?hs=true",
         "post.example.org", 8081, 0, "/sub", "Host: post.example.org:8081"},
    };
    // clang-format on
    for (const auto& c : cases) {
        CAPTURE(std::string(c.server));
        CProtocolFixture fixture;
        fixture.http.Script(
            "GET", {{200, std::string("UPTODATE\nchal\n") + c.submitUrl + "\nINTERVAL 0\n"}});
        fixture.http.Script("POST", {{200, "OK\n"}});
        CProtocolEngine engine(fixture.Platform());
        // The Server box decides where the handshake goes.
        engine.SetServer(c.server);
        CZimblerProbe::DoHandshake(engine);
        REQUIRE(engine.WaitForRequests());
        REQUIRE(engine.Snapshot().handshakeComplete == 1);
        CZimblerProbe::SubmitSong(engine, [] {
            CSubmission record;
            record.Set("Artist", "Title", "", "200", "c:\\m.mp3", "");
            return record;
        }());
        REQUIRE(engine.WaitForRequests());

        const auto requests = fixture.http.Requests();
        REQUIRE(requests.size() == 2);
        CHECK(requests[0].host == c.handshakeHost);
        CHECK(requests[0].port == c.handshakePort);
        // Only the secure flag differs from the plain flag set.
        CHECK(requests[0].flags == (kPlain | (c.handshakeSecure ? kHttpFlagSecure : 0)));
        CHECK(requests[0].object.compare(0, std::string(c.handshakeObject).size(),
                                         c.handshakeObject) == 0);
        CHECK(requests[1].host == c.postHost);
        CHECK(requests[1].port == c.postPort);
        CHECK(requests[1].flags == (kPlain | (c.postSecure ? kHttpFlagSecure : 0)));
        CHECK(requests[1].object == c.postObject);
        // Searched after a "\n", so the match is a header line of its own, not the tail of
        // another.
        CHECK(requests[1].headers[0].find(std::string("\n") + c.hostHeader) != std::string::npos);
    }
}

// A handshake over HTTPS that names a plain-HTTP submit URL fails. The submit address stays on the
// secure handshake host, the failure wait of 120 seconds applies, and a play goes into the cache
// instead of out.
TEST_CASE("a handshake over HTTPS that names a plain-HTTP submit address fails; plays stay") {
    CProtocolFixture fixture;
    fixture.http.Script("GET",
                        {{200, "UPTODATE\nchal\nhttp://post.example.org/sub\nINTERVAL 0\n"}});
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    engine.SetServer("https://stats.example.org");
    CZimblerProbe::DoHandshake(engine);
    REQUIRE(engine.WaitForRequests());

    CHECK(engine.Snapshot().handshakeComplete == 0);
    // The host and secure flag from the Server box stay, not the offered plain address.
    CHECK(engine.Snapshot().submitHost == "stats.example.org");
    CHECK(engine.Snapshot().submitSecure == 1);
    CHECK(WaitSeconds(engine) == 120);
    CHECK(log.Count("CZimbler::SetSubmitURL\t\tERROR - Submit URL http://post.example.org/sub "
                    "is plain HTTP after a handshake over HTTPS: not used") == 1);
    CHECK(engine.GetStatusText().find("Disconnected - Server offered plain HTTP after a secure "
                                      "handshake") != std::string::npos);
    // A play now goes into the cache, not to the plain address.
    CZimblerProbe::SubmitSong(engine, [] {
        CSubmission record;
        record.Set("Artist", "Title", "", "200", "c:\\m.mp3", "");
        return record;
    }());
    REQUIRE(engine.WaitForRequests());
    // Only the handshake was sent: the play made no request.
    CHECK(fixture.http.Requests().size() == 1);
    // The play is kept in the cache for a later send.
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 1);
}

// Certificate errors fail the handshake with a status warning naming the host and reason. A
// revocation check that cannot complete is retried once on the same request with that check
// ignored. Other errors give no certificate warning.
TEST_CASE(
    "a refused certificate fails the request with a warning; an unreachable revocation "
    "list is retried once without that check") {
    // clang-format off
    const struct {
        std::vector<CScriptedAnswer> answers;
        // sends is the number of sends recorded on the one request, which is 2 when the retry
        // happened.
        int complete, sends, revocationIgnored;
        std::string warning;  // the status text's last line; empty for no certificate warning
    } cases[] = {
        {{{200, "", true, {}, kErrorInvalidCa}},       0, 1, 0, "Warning\tThe certificate of stats.example.org was refused: unknown authority"},
        {{{200, "", true, {}, kErrorCertNameInvalid}}, 0, 1, 0, "Warning\tThe certificate of stats.example.org was refused: wrong name"},
        {{{200, "", true, {}, kErrorCertDateInvalid}}, 0, 1, 0, "Warning\tThe certificate of stats.example.org was refused: expired or not yet valid"},
        // A network error is no certificate's fault.
        {{{200, "", true, {}, 12029}},                 0, 1, 0, ""},
        {{{200, "", true, {}, kErrorCertRevocationFailed}, {200, "UPTODATE\nchal\nhttps://h/p\nINTERVAL 0\n"}},
                                                   1, 2, 1, ""},
        {{{200, "", true, {}, kErrorCertRevocationFailed}, {200, "", true, {}, kErrorCertRevoked}},
                                                   0, 2, 1, "Warning\tThe certificate of stats.example.org was refused: revoked"},
        {{{200, "", true, {}, kErrorCertRevocationFailed}, {200, "", true, {}, kErrorCertRevocationFailed}},
                                                   0, 2, 1, "Warning\tThe certificate of stats.example.org was refused: revocation could not be checked"},
    };
    // clang-format on
    for (const auto& c : cases) {
        CAPTURE(c.warning);
        CProtocolFixture fixture;
        fixture.http.Script("GET", c.answers);
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        // An HTTPS server, so certificate errors can arise.
        engine.SetServer("https://stats.example.org");
        CZimblerProbe::DoHandshake(engine);
        REQUIRE(engine.WaitForRequests());

        CHECK(engine.Snapshot().handshakeComplete == c.complete);
        const auto requests = fixture.http.Requests();
        // A revocation retry is a second send on the same request, not a new request.
        REQUIRE(requests.size() == 1);
        // Each send is recorded as one body.
        CHECK(requests[0].bodies.size() == size_t(c.sends));
        // Set only on rows that hit the revocation failure.
        CHECK(requests[0].revocationIgnored == bool(c.revocationIgnored));
        const std::string status = engine.GetStatusText();
        if (c.warning.empty()) {
            CHECK(status.find("Warning\tThe certificate") == std::string::npos);
        } else {
            // The warning is the status text's last line.
            CHECK(status.substr(status.rfind("\r\n") + 2) == c.warning);
        }
        // A failure logs the cannot-connect line once, plus exactly one line that begins with the
        // error code in parentheses, taken from the last scripted answer's error.
        if (!c.complete) {
            // The one log line of the failure carries WinInet's code.
            CHECK(log.Count("CZimbler::GetURL\t\tERROR - ReqID 0, HttpSendRequest - cannot "
                            "connect") == 1);
            // The last answer's error is the one that failed the request. After a revocation
            // retry, that is the second answer's.
            const std::string code = " (" + std::to_string(c.answers.back().error) + ") - ";
            int withCode = 0;
            for (const std::string& line : log.Lines()) {
                withCode += line.compare(0, code.size(), code) == 0;
            }
            CHECK(withCode == 1);
        }
    }
}
