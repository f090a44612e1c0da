// The WinInet adapter against the test service on port 80 and the test proxy on port 3128 of the
// run's loopback address (tests/win32/with_service.py starts both around this program).
#include <windows.h>
#include <wininet.h>

#include <doctest/doctest.h>

#include <string>

#include "TestService.h"
#include "core/Threading.h"
#include "protocol/MD5.h"
#include "protocol/RequestEncoding.h"
#include "win32/WinInetHttpClient.h"

namespace {

const uint32_t kFlags = kHttpFlagReload | kHttpFlagNoCacheWrite | kHttpFlagPragmaNoCache;
const std::string kService = TestServiceAddress();
const std::string kProxy = TestProxy();
// The worked example of a play: Motörfolk (0xF6 in the ANSI text), "A & B", 215 seconds.
const char* const kFragment =
    "&a[0]=Mot%c3%b6rfolk&t[0]=A%20%26%20B&b[0]=&m[0]=&l[0]=215&i[0]=2004%2d06%2d01%2018%3a30%3a05";

// The three handles of one request, closed in the order the product closes them.
struct CRequestHandles {
    CWinInetHttpClient& http;
    HttpHandle internet = nullptr;
    HttpHandle connection = nullptr;
    HttpHandle request = nullptr;

    CRequestHandles(CWinInetHttpClient& client, const std::string& proxy, const std::string& host,
                    int port, const std::string& verb, const std::string& object, uint32_t flags)
        : http(client) {
        internet = http.Open(GetUserAgent("Harkvale for WMP", "wmp", "1.1.9"), proxy);
        connection = internet ? http.Connect(internet, host, port) : nullptr;
        request = connection ? http.OpenRequest(connection, verb, object, flags) : nullptr;
    }
    ~CRequestHandles() {
        for (HttpHandle handle : {request, connection, internet}) {
            if (handle) {
                http.CloseHandle(handle);
            }
        }
    }
    std::string ReadBody(int* reads = nullptr) {
        std::string body;
        char chunk[8192];
        uint32_t got = 0;
        while (http.ReadFile(request, chunk, 8191, got) && got > 0) {
            body.append(chunk, got);
            if (reads) {
                ++*reads;
            }
        }
        return body;
    }
};

struct CReply {
    bool sent = false;
    int status = 0;
    std::string body;
};

CReply Exchange(const std::string& verb, const std::string& object, const std::string& body,
                const std::string& proxy = "", const std::string& host = kService,
                int port = kHttpPort) {
    CWinInetHttpClient http;
    CRequestHandles handles(http, proxy, host, port, verb, object, kFlags);
    REQUIRE(handles.request != nullptr);
    CReply reply;
    reply.sent = http.SendRequest(handles.request, verb == "POST" ? GetPostHeader(host) : "", body);
    if (reply.sent && http.QueryStatusCode(handles.request, reply.status)) {
        reply.body = handles.ReadBody();
    }
    return reply;
}

// Control requests to the test service (or, with port 3128, to the proxy itself).
std::string Control(const std::string& verb, const std::string& path, const std::string& json = "",
                    int port = kHttpPort) {
    CReply reply = Exchange(verb, path, json, "", kService, port);
    REQUIRE(reply.status == 200);
    return reply.body;
}

// The verdict of the service on the last request it saw: its first answer line, or "broken".
std::string LastVerdict() {
    std::string seen = Control("GET", "/_requests");
    const std::string key = "\"verdict\": \"";
    size_t at = seen.rfind(key);
    REQUIRE(at != std::string::npos);
    at += key.size();
    std::string verdict = seen.substr(at, seen.find('"', at) - at);
    if (verdict == "broken") {
        MESSAGE("the service refused the request: ", seen.substr(seen.rfind("\"rule\"")));
    }
    return verdict;
}

std::string Line(const std::string& text, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = text.find('\n', start) + 1;
    }
    return text.substr(start, text.find('\n', start) - start);
}

std::string HandshakeAnswer() {
    CReply reply = Exchange("GET", "/" + GetHandshakeQuery("1.1.9", "wmp", "wineuser"), "");
    REQUIRE(reply.status == 200);
    CHECK(LastVerdict() == "UPTODATE");
    return reply.body;
}

std::string SubmissionBody(const std::string& answer) {
    std::string response = CMD5((CMD5("winepass").GetHex() + Line(answer, 1)).c_str()).GetHex();
    return GetBodyPrefix("wineuser", response) + kFragment;
}

}  // namespace

TEST_SUITE("service") {
    TEST_CASE("a handshake GET and a submission POST reach the service byte for byte") {
        Control("POST", "/_reset");
        std::string answer = HandshakeAnswer();
        CHECK(Line(answer, 0) == "UPTODATE");
        CHECK(Line(answer, 2) == "http://" + kService + "/protocol_1.1");
        CHECK(Line(answer, 3) == "INTERVAL 1");

        CReply reply = Exchange("POST", "/protocol_1.1", SubmissionBody(answer));
        CHECK(reply.status == 200);
        CHECK(reply.body == "OK\nINTERVAL 1\n");
        CHECK(LastVerdict() == "OK");
        std::string records = Control("GET", "/_records");
        CHECK(records.find("\"artist\": \"Mot\xc3\xb6rfolk\", \"title\": \"A & B\"") !=
              std::string::npos);
        // No cache is asked and none may answer.
        std::string seen = Control("GET", "/_requests");
        CHECK(seen.find("[\"Pragma\", \"no-cache\"]") != std::string::npos);
    }

    TEST_CASE("error statuses come back as they are") {
        for (int status : {401, 407, 500, 503}) {
            CAPTURE(status);
            Control("POST", "/_faults",
                    "{\"on\": \"handshake\", \"status\": " + std::to_string(status) + "}");
            CReply reply = Exchange("GET", "/" + GetHandshakeQuery("1.1.9", "wmp", "wineuser"), "");
            CHECK(reply.sent);
            CHECK(reply.status == status);
        }
    }

    TEST_CASE("a body larger than 8191 bytes comes whole, in several reads") {
        std::string big = "OK\n" + std::string(20000, 'x') + "\nINTERVAL 1\n";
        Control("POST", "/_faults",
                "{\"on\": \"handshake\", \"body\": \"" + std::string("OK\\n") +
                    std::string(20000, 'x') + "\\nINTERVAL 1\\n\"}");
        CWinInetHttpClient http;
        CRequestHandles handles(http, "", kService, kHttpPort, "GET",
                                "/" + GetHandshakeQuery("1.1.9", "wmp", "wineuser"), kFlags);
        REQUIRE(http.SendRequest(handles.request, "", ""));
        int reads = 0;
        CHECK(handles.ReadBody(&reads) == big);
        CHECK(reads >= 3);
    }

    TEST_CASE("with the service's flags no cookie is kept or sent; the Date header is read") {
        const uint32_t serviceFlags = kFlags | kHttpFlagNoCookies | kHttpFlagNoAuth;
        const std::string query = "/" + GetHandshakeQuery("1.1.9", "wmp", "wineuser");
        // A value of this run's own: a cookie of an earlier run cannot be taken for it.
        const std::string cookie = "planted=" + std::to_string(GetCurrentProcessId()) + "-" +
                                   std::to_string(GetTickCount());
        // Each step: the flags of the request, whether the service sets the cookie in its
        // answer, and whether the request carries it.
        const struct {
            uint32_t flags;
            bool set, carried;
        } steps[] = {
            {serviceFlags, true, false},   // set, but not kept:
            {kFlags, false, false},        // an ordinary request does not have it
            {kFlags, true, false},         // kept by an ordinary request ...
            {kFlags, false, true},         // ... and sent by the next one (the test can see it),
            {serviceFlags, false, false},  // but never with the service's flags
        };
        Control("POST", "/_reset");
        int index = 0;
        for (const auto& step : steps) {
            const int number = index++;
            CAPTURE(number);
            if (step.set) {
                Control("POST", "/_faults",
                        "{\"on\": \"handshake\", \"cookie\": \"" + cookie + "\"}");
            }
            CWinInetHttpClient http;
            CRequestHandles handles(http, "", kService, kHttpPort, "GET", query, step.flags);
            REQUIRE(http.SendRequest(handles.request, "", ""));
            std::string date;
            CHECK(http.QueryDate(handles.request, date));
            CHECK(date.size() == 29);
            CHECK(date.compare(date.size() - 4, 4, " GMT") == 0);
            const std::string seen = Control("GET", "/_requests");
            const size_t last = seen.rfind("\"method\"");
            CHECK((seen.find("[\"Cookie\", \"" + cookie + "\"]", last) != std::string::npos) ==
                  step.carried);
        }
    }

    TEST_CASE("the proxy's 407 is answered with the proxy credentials on the same request") {
        std::string answer = HandshakeAnswer();
        CWinInetHttpClient http;
        CRequestHandles handles(http, kProxy, kService, kHttpPort, "POST", "/protocol_1.1",
                                kFlags | kHttpFlagKeepConnection);
        REQUIRE(handles.request != nullptr);
        std::string body = SubmissionBody(answer);
        int status = 0;
        REQUIRE(http.SendRequest(handles.request, GetPostHeader(kService), body));
        REQUIRE(http.QueryStatusCode(handles.request, status));
        CHECK(status == 407);
        std::string challenge;
        CHECK(http.QueryHeader(handles.request, "Proxy-Authenticate", challenge));
        CHECK(challenge == "Basic realm=\"harkvale-proxy\"");

        CHECK(http.SetProxyUserName(handles.request, "proxyuser"));
        CHECK(http.SetProxyPassword(handles.request, "proxypass"));
        REQUIRE(http.SendRequest(handles.request, GetPostHeader(kService), body));
        REQUIRE(http.QueryStatusCode(handles.request, status));
        CHECK(status == 200);
        CHECK(handles.ReadBody() == "OK\nINTERVAL 1\n");
        CHECK(LastVerdict() == "OK");

        std::string seen = Control("GET", "/_requests", "", 3128);
        CHECK(seen.find("\"authorization\": \"Basic cHJveHl1c2VyOnByb3h5cGFzcw==\", "
                        "\"status\": 200") != std::string::npos);
    }

    TEST_CASE("failures to reach the service") {
        CWinInetHttpClient http;
        SUBCASE("nothing listening") {
            CRequestHandles handles(http, "", "127.0.0.2", kHttpPort, "GET", "/", kFlags);
            REQUIRE(handles.request != nullptr);
            CHECK_FALSE(http.SendRequest(handles.request, "", ""));
            uint32_t code = http.LastErrorCode();
            CHECK(code == ERROR_INTERNET_CANNOT_CONNECT);
            std::string text = http.ErrorText(code);
            MESSAGE("error text: ", text);
            CHECK_FALSE(text.empty());
            CHECK(http.LastResponseInfo().size() < 1024);
        }
        SUBCASE("the service drops the connection") {
            Control("POST", "/_faults", "{\"on\": \"handshake\", \"drop\": true}");
            CRequestHandles handles(http, "", kService, kHttpPort, "GET",
                                    "/" + GetHandshakeQuery("1.1.9", "wmp", "wineuser"), kFlags);
            // Wine may report the send as done, but no status comes from an empty answer.
            int status = 0;
            if (http.SendRequest(handles.request, "", "")) {
                http.QueryStatusCode(handles.request, status);
            }
            CHECK(status == 0);
        }
    }

    TEST_CASE("closing the request handle from another thread while a send waits") {
        // Windows ends the pending send at once; Wine's WinInet lets it run until the answer
        // comes. Either way the close is safe and the send does not report success.
        Control("POST", "/_reset");
        Control("POST", "/_faults", "{\"on\": \"handshake\", \"delay\": 3}");
        CWinInetHttpClient http;
        CRequestHandles handles(http, "", kService, kHttpPort, "GET",
                                "/" + GetHandshakeQuery("1.1.9", "wmp", "wineuser"), kFlags);
        struct Pending {
            CWinInetHttpClient* http;
            HttpHandle request;
            int status;
        } pending = {&http, handles.request, 0};
        CThread sender;
        REQUIRE(sender.Start(
            [](void* argument) -> unsigned {
                Pending* p = static_cast<Pending*>(argument);
                if (p->http->SendRequest(p->request, "", "")) {
                    p->http->QueryStatusCode(p->request, p->status);
                }
                return 0;
            },
            &pending));
        // The close must come while the send waits for the answer, not before the send began:
        // once the service has the request (it holds its answer three seconds).
        bool sent = false;
        for (DWORD start = GetTickCount(); !sent && GetTickCount() - start < 10000; Sleep(10)) {
            sent = Control("GET", "/_requests").find("\"target\": \"/?hs=") != std::string::npos;
        }
        REQUIRE(sent);
        DWORD began = GetTickCount();
        http.CloseHandle(handles.request);
        handles.request = nullptr;
        CHECK(sender.Join(10000));
        MESSAGE("the send ended ", GetTickCount() - began, " ms after the close");
        CHECK(pending.status == 0);
    }

    TEST_CASE("a redirect is not followed with the service's flags; its Location is read") {
        Control("POST", "/_reset");
        Control("POST", "/_faults",
                "{\"on\": \"handshake\", \"status\": 302, \"refuse\": true, "
                "\"location\": \"http://" +
                    kService + "/moved\"}");
        CWinInetHttpClient http;
        CRequestHandles handles(http, "", kService, kHttpPort, "GET",
                                "/" + GetHandshakeQuery("1.1.9", "wmp", "wineuser"),
                                kFlags | kHttpFlagNoAutoRedirect);
        REQUIRE(handles.request != nullptr);
        REQUIRE(http.SendRequest(handles.request, "", ""));
        int status = 0;
        REQUIRE(http.QueryStatusCode(handles.request, status));
        CHECK(status == 302);
        std::string location, challenge;
        CHECK(http.QueryHeader(handles.request, "Location", location));
        CHECK(location == "http://" + kService + "/moved");
        CHECK_FALSE(http.QueryHeader(handles.request, "Proxy-Authenticate", challenge));
        CHECK(Control("GET", "/_requests").find("\"target\": \"/moved\"") == std::string::npos);
    }

    TEST_CASE("the system's proxy settings are read as requests without a proxy name use them") {
        const char* const kSettings =
            "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
        HKEY key = nullptr;
        REQUIRE(RegCreateKeyExA(HKEY_CURRENT_USER, kSettings, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr) == ERROR_SUCCESS);
        const DWORD enable = 1;
        const std::string server = "proxy.corp:8080", bypass = "<local>;*.corp";
        RegSetValueExA(key, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable),
                       sizeof(enable));
        RegSetValueExA(key, "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                       DWORD(server.size() + 1));
        RegSetValueExA(key, "ProxyOverride", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(bypass.c_str()), DWORD(bypass.size() + 1));
        CWinInetHttpClient http;
        std::string proxies, bypassed;
        CHECK(http.QuerySystemProxy(proxies, bypassed));
        CHECK(proxies == server);
        CHECK(bypassed == bypass);
        const DWORD disable = 0;
        RegSetValueExA(key, "ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&disable),
                       sizeof(disable));
        RegDeleteValueA(key, "ProxyServer");
        RegDeleteValueA(key, "ProxyOverride");
        RegCloseKey(key);
    }
}
