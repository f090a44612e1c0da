// The HTTP exchange: proxy credentials and resends, statuses, body chunks, line splitting.
#include <doctest/doctest.h>

#include <map>
#include <string>
#include <vector>

#include "core/Dates.h"
#include "protocol/Answer.h"
#include "support/CapturedLog.h"
#include "support/ProtocolEngine.h"
#include "support/ZimblerProbe.h"

namespace {

// The Proxy-Authenticate header that marks a 407 as a proxy asking for a logon; the row whose 407
// lacks it gets no further send and ends with that 407.
const std::map<std::string, std::string> kProxyChallenge = {
    {"Proxy-Authenticate", "Basic realm=\"proxy\""}};

}  // namespace

TEST_CASE("Windows logon and proxy credentials go only to a proxy that asks with a 407") {
    // The first request carries NO_AUTH; one more, without it (and with the proxy credentials if
    // any), answers a 407 that carries Proxy-Authenticate while a proxy is really in use. At most
    // three sends in all; over TLS (a row's last 1) each send after a 407 on a request of its
    // own, never again on the request that met it.
    // clang-format off
    const struct {
        const char* name;
        // With 1 the configured proxy.local:3128 is named on every request; with 0 the row's
        // system proxy and bypass lists decide, and the request names no proxy of its own.
        int useProxy;
        std::string systemProxies, systemBypass;
        int useProxyAuth;
        std::string user, pass;
        // Answers given in order; in the "refuses three times" rows the single 407 is expected to
        // meet all three sends.
        std::vector<CScriptedAnswer> script;
        // One entry per request handle, each the number of bodies sent on it: {1, 2} is one send
        // on the first handle and two on the second, three in all, while the TLS form {1, 1, 1}
        // spreads the same three over three handles.
        std::vector<size_t> sends;  // per request handle
        // The status PostURL must return; when it is not 200 the expected response is empty, so
        // the preset "stale" text must be cleared.
        int status;
        std::string response;
        // Rows that leave this out are plain HTTP to port 80; a 1 sends over TLS to port 443.
        int secure = 0;
    } cases[] = {
        {"proxy accepts the credentials",              1, "", "", 1, "puser", "ppass", {{407, "", false, kProxyChallenge}, {200, "OK\n"}}, {1, 1}, 200, "OK\n"},
        {"proxy refuses three times",                  1, "", "", 1, "puser", "ppass", {{407, "", false, kProxyChallenge}},                {1, 2}, 407, ""},
        {"a proxy that takes the Windows logon",       1, "", "", 0, "",      "",      {{407, "", false, kProxyChallenge}, {200, "OK\n"}}, {1, 1}, 200, "OK\n"},
        {"no proxy password: the Windows logon",       1, "", "", 1, "puser", "",      {{407, "", false, kProxyChallenge}},                {1, 2}, 407, ""},
        {"a 401 is never answered",                    1, "", "", 1, "puser", "ppass", {{401, "", false, {{"WWW-Authenticate", "NTLM"}}}}, {1},    401, ""},
        {"a 401 after the proxy's logon ends it",      1, "", "", 1, "puser", "ppass", {{407, "", false, kProxyChallenge}, {401, ""}},     {1, 1}, 401, ""},
        {"a 407 that asks for no proxy logon",         1, "", "", 1, "puser", "ppass", {{407, ""}},                                        {1},    407, ""},
        {"a 407 while no proxy is in use",             0, "", "", 1, "puser", "ppass", {{407, "", false, kProxyChallenge}},                {1},    407, ""},
        {"the system's proxy",                         0, "proxy.corp:8080", "<local>;*.corp", 0, "", "", {{407, "", false, kProxyChallenge}, {200, "OK\n"}}, {1, 1}, 200, "OK\n"},
        {"the system's proxy for http",                0, "https=s:443 http=p:80", "", 0, "", "", {{407, "", false, kProxyChallenge}, {200, "OK\n"}}, {1, 1}, 200, "OK\n"},
        {"the system's proxy bypasses the host",       0, "proxy.corp:8080", "*.EXAMPLE.org", 1, "puser", "ppass", {{407, "", false, kProxyChallenge}}, {1}, 407, ""},
        {"the system's proxy only for https",          0, "https=proxy.corp:443", "", 1, "puser", "ppass", {{407, "", false, kProxyChallenge}}, {1}, 407, ""},
        {"another status is not sent again",           1, "", "", 1, "puser", "ppass", {{500, "oops"}},                                    {1},    500, ""},
        {"a failed resend keeps the status so far",    1, "", "", 1, "puser", "ppass", {{407, "", false, kProxyChallenge}, {0, "", true}}, {1, 1}, 407, ""},
        {"TLS: proxy accepts the credentials",         1, "", "", 1, "puser", "ppass", {{407, "", false, kProxyChallenge}, {200, "OK\n"}}, {1, 1}, 200, "OK\n", 1},
        {"TLS: proxy refuses three times",             1, "", "", 1, "puser", "ppass", {{407, "", false, kProxyChallenge}},                {1, 1, 1}, 407, "", 1},
        {"TLS: a proxy that wants the Windows logon",  1, "", "", 0, "",      "",      {{407, "", false, kProxyChallenge}},                {1, 1, 1}, 407, "", 1},
        {"TLS: the system's proxy for https",          0, "https=s:443", "", 1, "puser", "ppass", {{407, "", false, kProxyChallenge}, {200, "OK\n"}}, {1, 1}, 200, "OK\n", 1},
        {"TLS: the system's proxy only for http",      0, "http=p:80", "", 1, "puser", "ppass", {{407, "", false, kProxyChallenge}}, {1}, 407, "", 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Names the row in any failure report, since every row runs inside one test case.
        CAPTURE(std::string(c.name));
        CProtocolFixture fixture;
        fixture.http.Script("POST", c.script);
        // Host matching is checked against post.example.org: the bypass "*.EXAMPLE.org" still
        // matches despite its case, so that row gets no proxy and its 407 is final.
        fixture.http.SetSystemProxy(c.systemProxies, c.systemBypass);
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        EditSettings(engine, [&](ZimblerSettings& s) {
            s.useProxy = c.useProxy;
            s.proxyServer = "proxy.local";
            s.proxyPort = 3128;
            s.useProxyAuth = c.useProxyAuth;
            s.proxyUser = c.user;
            s.proxyPass = c.pass;
        });
        // Preset so the end of the row can show that only a 200 clears the reason and any other
        // outcome leaves it.
        ProbeState(engine).disconnectReason = "Server is currently unavailable";
        std::string response = "stale";
        const int status = CZimblerProbe::PostURL(engine, "post.example.org", "/p", "u=joe&s=x",
                                                  response, 7, c.secure ? 443 : 80, c.secure);

        CHECK(status == c.status);
        CHECK(response == c.response);
        // Credentials are sent only when proxy auth is on and both user and password are
        // non-empty; the row with an empty password resends with neither.
        const bool proxyCredentials = c.useProxyAuth && !c.user.empty() && !c.pass.empty();
        const auto requests = fixture.http.Requests();
        // REQUIRE rather than CHECK, because the loop below indexes both vectors by the same
        // position.
        REQUIRE(requests.size() == c.sends.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            CAPTURE(i);
            CHECK(requests[i].bodies.size() == c.sends[i]);
            CHECK(requests[i].proxyName == (c.useProxy ? "proxy.local:3128" : ""));
            // NO_AUTH marks only the first request handle; every later handle drops it.
            CHECK(bool(requests[i].flags & kHttpFlagNoAuth) == (i == 0));
            CHECK(requests[i].proxyUser == (i > 0 && proxyCredentials ? c.user : ""));
            CHECK(requests[i].proxyPass == (i > 0 && proxyCredentials ? c.pass : ""));
            // The keep-connection flag follows useProxyAuth alone, not whether a proxy is in use.
            CHECK(bool(requests[i].flags & kHttpFlagKeepConnection) == bool(c.useProxyAuth));
            // No cookies ever, and no redirect followed.
            CHECK((requests[i].flags & kHttpFlagNoCookies) != 0);
            CHECK((requests[i].flags & kHttpFlagNoAutoRedirect) != 0);
        }
        CHECK(engine.Snapshot().disconnectReason ==
              (c.status == 200 ? "" : "Server is currently unavailable"));
        // Each handle opened during the exchange, resends included, must be closed by the end.
        CHECK(fixture.http.OpenHandles() == 0);
        CHECK(fixture.http.BadCloses() == 0);
        // The proxy password must never reach the log, on any path.
        for (const std::string& line : log.Lines()) {
            CHECK(line.find("ppass") == std::string::npos);
        }
    }
}

TEST_CASE("a redirect is a failed request: the plays are kept and the status names the address") {
    // The Location holds a non-printable byte; the status text and log show the same address with
    // that byte as '?'.
    const std::map<std::string, std::string> moved = {
        {"Location", "http://elsewhere.example:8080/new\x01path"}};
    const std::string shown = "http://elsewhere.example:8080/new?path";
    SUBCASE("the handshake") {
        CProtocolFixture fixture;
        fixture.http.Script("GET", {{302, "", false, moved}});
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        // The handshake runs as a request the test must wait for, so the checks come after
        // WaitForRequests.
        CZimblerProbe::DoHandshake(engine);
        REQUIRE(engine.WaitForRequests());
        REQUIRE(fixture.http.Requests().size() == 1);
        CHECK((fixture.http.Requests()[0].flags & kHttpFlagNoAutoRedirect) != 0);
        // A redirect is not followed: the only request carries NO_AUTO_REDIRECT and the handshake
        // stays incomplete.
        CHECK(engine.Snapshot().handshakeComplete == 0);
        CHECK(engine.GetStatusText().find("Conn. Status\tDisconnected - Server says it has moved "
                                          "to " +
                                          shown + "\r\n") != std::string::npos);
        // The error is logged once, under the request id 0 of this first request.
        CHECK(log.Count("CZimbler::GetURL\t\tERROR - ReqId 0, Server answered 302 and moved to " +
                        shown + ": not followed") == 1);
    }
    SUBCASE("a batch") {
        CProtocolFixture fixture;
        fixture.http.Script("POST", {{301, "", false, moved}});
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        // Two plays are cached so the batch can show that none is dropped when the send fails.
        for (const char* artist : {"A", "B"}) {
            CSubmission record;
            record.Set(artist, "Title", "", "200", "c:\\m.mp3", "");
            record.SetPlayedNow();
            CZimblerProbe::Cache(engine).AddSubmission(record);
        }
        // Once marked as handshaken, clearing the cache sends both plays in a single POST, so one
        // request is expected.
        engine.Handshaken();
        CZimblerProbe::ClearCache(engine);
        REQUIRE(engine.WaitForRequests());
        CHECK(fixture.http.Requests().size() == 1);
        // The 301 counts as a failure, so both plays stay cached.
        CHECK(CZimblerProbe::Cache(engine).GetCount() == 2);
        CHECK(engine.Snapshot().handshakeComplete == 0);
        CHECK(engine.GetStatusText().find("Disconnected - Server says it has moved to " + shown) !=
              std::string::npos);
        CHECK(log.Count("CZimbler::PostURL\t\tERROR - ReqId 0, Server answered 301 and moved to " +
                        shown + ": not followed") == 1);
    }
}

TEST_CASE("an answer 200 sets the last server contact; a failed send is logged with its texts") {
    CProtocolFixture fixture;
    // A scripted send failure with no status.
    fixture.http.Script("GET", {{0, "", true}});
    CCapturedLog log;
    CProtocolEngine engine(fixture.Platform());
    EditSettings(engine, [&](ZimblerSettings& s) { s.useKeepAlive = 1; });
    std::string response;
    // A failed send returns 0 and leaves the response empty.
    CHECK(CZimblerProbe::GetURL(engine, "h", "", "?hs=true", response, 4) == 0);
    // A failure leaves the last server contact at its initial long-ago date.
    CHECK(engine.Snapshot().lastServerContact == kLongAgoDate);
    CHECK(fixture.http.Requests()[0].object == "?hs=true");
    // Here the keep-connection flag comes from useKeepAlive, with no proxy auth set.
    CHECK((fixture.http.Requests()[0].flags & kHttpFlagKeepConnection) != 0);
    // The system's text ends with its own line end, which the log keeps.
    CHECK(log.Count("CZimbler::GetURL\t\tERROR - ReqID 4, HttpSendRequest - cannot connect") == 1);
    // The system's error number and text are logged after the request line and counted apart from
    // it.
    CHECK(log.Count(" (12029) - no answer") == 1);

    fixture.http.Script("GET", {{200, "UPTODATE\n"}});
    CHECK(CZimblerProbe::GetURL(engine, "h", "", "?hs=true", response, 5) == 200);
    // After a 200 the last contact is set to the present, within the same millisecond as Now().
    CHECK(Dates::MillisecondsBetween(engine.Snapshot().lastServerContact, Dates::Now()) == 0);
    CHECK(fixture.http.OpenHandles() == 0);
}

// Each chunk is cut at its first zero byte. In the last row, with 4-byte chunks, "OK\0j" gives
// "OK", "unk\n" is whole and "more" is whole, so the result is "OKunk\nmore"; with 8191-byte
// chunks the whole body is one chunk and only "OK" remains.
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
        // Sets how many bytes each read returns.
        fixture.http.SetReadChunk(c.chunk);
        fixture.http.Script("POST", {{200, c.body}});
        CProtocolEngine engine(fixture.Platform());
        std::string response;
        CHECK(CZimblerProbe::PostURL(engine, "h", "/p", "b", response, 1) == 200);
        CHECK(response == c.read);
    }
}

TEST_CASE("an answer is read up to 64 KB: a longer one is unreadable and the play kept") {
    // 3 + 65532 + 1 bytes, exactly 65536: the largest body that is still taken whole.
    const std::string padding = "OK\n" + std::string(65536 - 4, 'x') + "\n";
    const struct {
        std::string body;
        int cached;
        std::string lastResponse;
    } cases[] = {
        {padding, 0, "OK"},
        {padding + "y", 1, "UNREADABLE"},
        {"OK\n" + std::string(1 << 20, 'x'), 1, "UNREADABLE"},
        // Zero bytes are not taken, but they count: the reading ends at the limit all the same.
        {"OK\n" + std::string(1 << 20, '\0'), 1, "UNREADABLE"},
    };
    for (const auto& c : cases) {
        CAPTURE(c.body.size());
        CProtocolFixture fixture;
        fixture.http.Script("POST", {{200, c.body}});
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        std::string response;
        CHECK(CZimblerProbe::PostURL(engine, "h", "/p", "b", response, 1) == 200);
        // At most one 8191-byte chunk may pass the 65536 limit before reading stops.
        CHECK(response.size() <= 65536 + 8191);
        // The reading ends within one chunk past the limit.
        CHECK(fixture.http.Requests()[0].answerRead == (c.body.size() <= 65536 + 8191));
        // The submission's outcome shows how the last answer was taken: "OK" clears the play, and
        // an answer over the limit is recorded as UNREADABLE with the play kept.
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
            // The log quotes the first 100 bytes of the answer. c_str() cuts the expected text at
            // its first zero byte, so for the all-zero body only "OK\n" is quoted.
            CHECK(log.Count("CZimbler::ThreadCallback\t\tERROR - ReqID 0, Last response from the "
                            "server was unreadable (OK\n" +
                            std::string(c.body.substr(3, 97).c_str()) + ")") == 1);
        }
    }
}

// Returns 1 when at least one line results and 0 otherwise. Carriage returns stay in the lines. An
// answer that opens with "<html>" yields lines only from a script block inside it. In the row with
// a script block, the text after the closing tag's "</script" is not kept. A closing tag that
// comes before the opening one yields nothing.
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
        // The result and the lines are checked together, so an answer with no usable line must
        // also leave the vector empty.
        CHECK(ParseReponse(c.answer, lines) == c.result);
        CHECK(lines == c.lines);
    }
}
