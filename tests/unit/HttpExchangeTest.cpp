// The HTTP exchange: proxy credentials and resends, statuses, body chunks, line splitting.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "core/Dates.h"
#include "protocol/Answer.h"
#include "support/CapturedLog.h"
#include "support/ProtocolEngine.h"
#include "support/ZimblerProbe.h"

TEST_CASE("a request is sent at most three times, with proxy credentials on 401 and 407") {
    // clang-format off
    const struct {
        const char* name;
        int useProxyAuth;
        std::string user, pass;
        std::vector<CScriptedAnswer> script;
        size_t sends;
        int status;
        std::string response;
    } cases[] = {
        {"proxy refuses three times",               1, "puser", "ppass", {{407, ""}},                3, 407, ""},
        {"proxy accepts the credentials",           1, "puser", "ppass", {{407, ""}, {200, "OK\n"}}, 2, 200, "OK\n"},
        {"a 401 from the server is answered alike", 1, "puser", "ppass", {{401, ""}, {200, "OK"}},   2, 200, "OK"},
        {"no proxy authentication configured",      0, "puser", "ppass", {{401, ""}},                1, 401, ""},
        {"no proxy password",                       1, "puser", "",      {{407, ""}},                1, 407, ""},
        {"a proxy that takes the Windows logon",    0, "",      "",      {{407, ""}, {200, "OK\n"}}, 1, 200, "OK\n"},
        {"another status is not sent again",        1, "puser", "ppass", {{500, "oops"}},            1, 500, ""},
        {"a failed resend keeps the status so far", 1, "puser", "ppass", {{407, ""}, {0, "", true}}, 2, 407, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        CAPTURE(std::string(c.name));
        CProtocolFixture fixture;
        fixture.http.Script("POST", c.script);
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        EditSettings(engine, [&](ZimblerSettings& s) {
            s.useProxy = 1;
            s.proxyServer = "proxy.local";
            s.proxyPort = 3128;
            s.useProxyAuth = c.useProxyAuth;
            s.proxyUser = c.user;
            s.proxyPass = c.pass;
        });
        ProbeState(engine).disconnectReason = "Server is currently unavailable";
        std::string response = "stale";
        const int status = CZimblerProbe::PostURL(engine, "h", "/p", "u=joe&s=x", response, 7);

        CHECK(status == c.status);
        CHECK(response == c.response);
        // Without proxy credentials a 407 brings one more request, with WinInet's own logon.
        const bool proxyCredentials = c.useProxyAuth && !c.user.empty() && !c.pass.empty();
        const bool logonRetry = !proxyCredentials && c.script[0].status == 407;
        const auto requests = fixture.http.Requests();
        REQUIRE(requests.size() == (logonRetry ? 2u : 1u));  // else one handle, sent again
        CHECK(requests[0].bodies.size() == c.sends);
        CHECK(requests[0].proxyName == "proxy.local:3128");
        CHECK(requests[0].proxyUser == (c.sends > 1 ? c.user : ""));
        CHECK(requests[0].proxyPass == (c.sends > 1 ? c.pass : ""));
        CHECK(bool(requests[0].flags & kHttpFlagKeepConnection) == bool(c.useProxyAuth));
        // No cookies ever; WinInet's own logon only where proxy credentials need it.
        CHECK((requests[0].flags & kHttpFlagNoCookies) != 0);
        CHECK(bool(requests[0].flags & kHttpFlagNoAuth) == !proxyCredentials);
        if (logonRetry) {
            CHECK(requests[1].bodies.size() == 1);
            CHECK((requests[1].flags & kHttpFlagNoAuth) == 0);
            CHECK((requests[1].flags & kHttpFlagNoCookies) != 0);
        }
        CHECK(engine.Snapshot().disconnectReason ==
              (c.status == 200 ? "" : "Server is currently unavailable"));
        CHECK(fixture.http.OpenHandles() == 0);
        CHECK(fixture.http.BadCloses() == 0);
        for (const std::string& line : log.Lines()) {
            CHECK(line.find("ppass") == std::string::npos);
        }
    }
}

TEST_CASE("an answer 200 sets the last server contact; a failed send is logged with its texts") {
    CProtocolFixture fixture;
    fixture.http.Script("GET", {{0, "", true}});
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    EditSettings(engine, [&](ZimblerSettings& s) { s.useKeepAlive = 1; });
    std::string response;
    CHECK(CZimblerProbe::GetURL(engine, "h", "", "?hs=true", response, 4) == 0);
    CHECK(engine.Snapshot().lastServerContact == kLongAgoDate);
    CHECK(fixture.http.Requests()[0].object == "?hs=true");
    CHECK((fixture.http.Requests()[0].flags & kHttpFlagKeepConnection) != 0);
    // The system's text ends with its own line end, which the log keeps.
    CHECK(log.Count("CZimbler::GetURL\t\tERROR - ReqID 4, HttpSendRequest - cannot connect") == 1);
    CHECK(log.Count(" (12029) - no answer") == 1);

    fixture.http.Script("GET", {{200, "UPTODATE\n"}});
    CHECK(CZimblerProbe::GetURL(engine, "h", "", "?hs=true", response, 5) == 200);
    CHECK(Dates::MillisecondsBetween(engine.Snapshot().lastServerContact, Dates::Now()) == 0);
    CHECK(fixture.http.OpenHandles() == 0);
}

TEST_CASE("the body is read in chunks and each chunk ends at a zero byte") {
    const struct {
        uint32_t chunk;
        std::string body, read;
    } cases[] = {
        {3, "OK\nINTERVAL 5\n", "OK\nINTERVAL 5\n"},
        {8191, std::string(20000, 'x'), std::string(20000, 'x')},
        {8191, std::string("OK\0junk\nmore", 12), "OK"},
        {4, std::string("OK\0junk\nmore", 12), "OKunk\nmore"},
    };
    for (const auto& c : cases) {
        CAPTURE(c.chunk);
        CProtocolFixture fixture;
        fixture.http.SetReadChunk(c.chunk);
        fixture.http.Script("POST", {{200, c.body}});
        CProtocolEngine engine(fixture.Platform());
        std::string response;
        CHECK(CZimblerProbe::PostURL(engine, "h", "/p", "b", response, 1) == 200);
        CHECK(response == c.read);
    }
}

TEST_CASE("an answer is read up to 64 KB: a longer one is unreadable and the play kept") {
    const std::string padding = "OK\n" + std::string(65536 - 4, 'x') + "\n";
    const struct {
        std::string body;
        int cached;
        std::string lastResponse;
    } cases[] = {
        {padding, 0, "OK"},
        {padding + "y", 1, "UNREADABLE"},
        {"OK\n" + std::string(1 << 20, 'x'), 1, "UNREADABLE"},
    };
    for (const auto& c : cases) {
        CAPTURE(c.body.size());
        CProtocolFixture fixture;
        fixture.http.Script("POST", {{200, c.body}});
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        std::string response;
        CHECK(CZimblerProbe::PostURL(engine, "h", "/p", "b", response, 1) == 200);
        CHECK(response.size() <= 65536 + 8191);
        engine.Handshaken();
        CZimblerProbe::SubmitSong(engine, [] {
            CSubmission record;
            record.Set("Artist", "Title", "", "200", "c:\\m.mp3", "");
            return record;
        }());
        REQUIRE(engine.WaitForRequests());
        CHECK(CZimblerProbe::Cache(engine).GetCount() == c.cached);
        CHECK(engine.Snapshot().lastResponse == c.lastResponse);
        if (c.cached) {
            CHECK(log.Count("CZimbler::ThreadCallback\t\tERROR - ReqID 0, Last response from the "
                            "server was unreadable (OK\n" +
                            std::string(97, 'x') + ")") == 1);
        }
    }
}

TEST_CASE("ParseReponse splits on line feeds, skips empty lines and reads a script block") {
    const struct {
        std::string answer;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"OK\n", 1, {"OK"}},
        {"OK\n\nINTERVAL 5", 1, {"OK", "INTERVAL 5"}},
        {"\nOK", 1, {"OK"}},
        {"\n\n\n", 0, {}},
        {"", 0, {}},
        {"UPTODATE\r\nabc\r\n", 1, {"UPTODATE\r", "abc\r"}},
        {"<html>busy</html>", 0, {}},
        {"<script>\nOK\n</script>", 0, {}},  // the block must not open the text
        {"<html><script>\nOK\n</script></html>", 1, {"<script>", "OK", "</script"}},
        {"<html></script><script>\nOK\n", 0, {}},
    };
    for (const auto& c : cases) {
        CAPTURE(c.answer);
        std::vector<std::string> lines;
        CHECK(ParseReponse(c.answer, lines) == c.result);
        CHECK(lines == c.lines);
    }
}
