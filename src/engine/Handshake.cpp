// CZimbler's handshake: when one starts, its answer, the challenge, the interval, the address.
#include <cctype>
#include <cstdlib>

#include "core/Clock.h"
#include "core/Dates.h"
#include "diagnostics/CatchAll.h"
#include "diagnostics/Debug.h"
#include "engine/Zimbler.h"
#include "protocol/HttpDate.h"
#include "protocol/MD5.h"
#include "protocol/RequestEncoding.h"
#include "protocol/Text.h"
#include "protocol/Url.h"

namespace {

const int kMaxIntervalSeconds = 3600;
// A clock this far from the service's makes it refuse plays (it allows five minutes).
const int kClockToleranceSeconds = 300;
// A "Date" further off than this is no clock the service keeps: it is ignored.
const long long kClockPlausibleSeconds = 366LL * 24 * 3600;

}  // namespace

int CZimbler::ParseServer(const std::string& text, std::string& server) {
    std::string rest = TrimWhiteSpace(text);
    std::string lower;
    for (char c : rest.substr(0, 8)) {
        lower += char(std::tolower(static_cast<unsigned char>(c)));
    }
    int secure = 0;
    if (lower.compare(0, 7, "http://") == 0) {
        rest.erase(0, 7);
    } else if (lower.compare(0, 8, "https://") == 0) {
        rest.erase(0, 8);
        secure = 1;
    }
    std::string path;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        rest.erase(slash);
    }
    // The handshake's query follows the path: a path of its own must not start another one.
    if (path == "/") {
        path.clear();
    }
    if (path.size() > 1023) {
        return 0;
    }
    for (char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '?' || c == '#' || c == '\\' || c == '%') {
            return 0;
        }
    }
    int port = secure ? 443 : 80;
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        const std::string digits = rest.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(digits.c_str()) < 1 || std::atoi(digits.c_str()) > 65535) {
            return 0;
        }
        port = std::atoi(digits.c_str());
        rest.erase(colon);
    }
    if (rest.size() > 253 || (rest.empty() && (secure || port != 80 || !path.empty()))) {
        return 0;
    }
    for (char c : rest) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') {
            return 0;
        }
    }
    // A bare host name stays one, so that "submithost" keeps meaning what it always meant.
    if (!secure && port == 80 && path.empty()) {
        server = rest;
        return 1;
    }
    server = std::string(secure ? "https://" : "http://") + rest;
    if (port != (secure ? 443 : 80)) {
        server += ":" + std::to_string(port);
    }
    server += path;
    return 1;
}

WebAddress CZimbler::ServerAddress(const std::string& server) {
    WebAddress address;
    if (server.find("://") == std::string::npos || !SplitWebAddress(server, address)) {
        address = WebAddress();
        address.host = server.empty() ? std::string(ZIMBLER_DEFAULT_SUBMIT_HOST) : server;
    }
    return address;
}

void CZimbler::SetServer(const std::string& host) {
    {
        CLockGuard protocol(m_protocolLock);
        CLockGuard hold(m_settingsLock);
        if (m_state.settings.submitHost == host) {
            return;
        }
        m_state.settings.submitHost = host;
        AimAtServer();
        m_serverChosen = 1;
    }
    Debug().Log(5, "CZimbler::SetServer", "Server is now %s",
                host.empty() ? ZIMBLER_DEFAULT_SUBMIT_HOST : host.c_str());
    // As for a changed account: the next tick handshakes with the new server.
    ResetHandshake();
}

void CZimbler::DoHandshake() {
    static const char* kModule = "CZimbler::DoHandshake";
    CatchAll(kModule, [&] {
        std::string username;
        if (!ClaimHandshake(username)) {
            return;
        }
        if (!InternetConnected()) {
            Debug().Log(3, kModule, "No Internet Connection Available");
            return;
        }
        Debug().Log(3, kModule, "Starting to shake...");
        std::string query = GetHandshakeQuery(m_appInfo.GetFileVersion(), GetClientId(), username);
        // From here SpawnThread clears the in-flight flag on every path that makes no request.
        MarkHandshakeSent();
        SpawnThread(std::move(query), Handshake, CSubmission());
    });
}

void CZimbler::SetChallenge(std::string challenge) {
    challenge = TrimWhiteSpace(challenge);
    if (challenge.empty()) {
        return;
    }
    const std::string password = GetSettings().password;
    const std::string response = CMD5((password + challenge).c_str()).GetHex();
    {
        CLockGuard hold(m_protocolLock);
        m_state.challengeResponse = response;
    }
    Debug().Log(3, "CZimbler::SetChallenge", "New Challenge %s, Response is %s", challenge.c_str(),
                std::string(response.size(), '*').c_str());
}

void CZimbler::SetInterval(std::string interval) {
    interval = TrimWhiteSpace(interval);
    if (interval.empty()) {
        return;
    }
    long long value = 0;
    for (char c : interval) {
        if (c < '0' || c > '9') {
            Debug().Log(9, "CZimbler::SetInterval",
                        "Failed to set interval because data was bobbins - %s", interval.c_str());
            return;
        }
        value = value > kMaxIntervalSeconds ? value : value * 10 + (c - '0');
    }
    // A service that asks for more would stop every submission for as long as it likes.
    if (value > kMaxIntervalSeconds) {
        Debug().Log(9, "CZimbler::SetInterval", "Interval %s is longer than an hour - using %d",
                    interval.c_str(), kMaxIntervalSeconds);
        value = kMaxIntervalSeconds;
    }
    {
        CLockGuard hold(m_protocolLock);
        m_state.submitInterval = int(value);
    }
    Debug().Log(3, "CZimbler::SetInterval", "New interval %d", int(value));
}

bool CZimbler::SetSubmitURL(std::string url) {
    url = TrimWhiteSpace(url);
    WebAddress address;
    if (!SplitWebAddress(url, address)) {
        Debug().Log(9, "CZimbler::SetSubmitURL", "CrackURL failed for %s", url.c_str());
        return true;
    }
    bool stepDown = false;
    {
        CLockGuard hold(m_protocolLock);
        // The handshake went to the address now held. Plays and the session never go in the
        // clear after a handshake over TLS (the other way round is a step up, and taken).
        stepDown = m_state.submitSecure && !address.secure;
        if (stepDown) {
            m_state.disconnectReason = "Server offered plain HTTP after a secure handshake";
        } else {
            m_state.submitHost = address.host;
            m_state.submitPath = address.path;
            m_state.submitSecure = address.secure;
            m_state.submitPort = address.port;
        }
    }
    if (stepDown) {
        Debug().Log(9, "CZimbler::SetSubmitURL",
                    "Submit URL %s is plain HTTP after a handshake over HTTPS: not used",
                    url.c_str());
        return false;
    }
    Debug().Log(3, "CZimbler::SetSubmitURL", "New server is %s, new path is %s",
                address.host.c_str(), address.path.c_str());
    return true;
}

void CZimbler::CheckClock(const std::string& date, int requestId) {
    std::time_t serviceTime = 0;
    if (!ParseHttpDate(date, serviceTime)) {
        return;
    }
    // Plays keep the times they were played at; the listener is told to set the clock.
    const long long ahead = (long long)Clock().Now() - (long long)serviceTime;
    if (ahead > kClockPlausibleSeconds || ahead < -kClockPlausibleSeconds) {
        return;
    }
    const int minutes = ahead > kClockToleranceSeconds || ahead < -kClockToleranceSeconds
                            ? int((ahead + (ahead < 0 ? -30 : 30)) / 60)
                            : 0;
    {
        CLockGuard hold(m_protocolLock);
        m_state.clockAheadMinutes = minutes;
    }
    if (minutes != 0) {
        Debug().Log(9, "CZimbler::CheckClock",
                    "ReqID %d, The computer's clock is %d minutes %s the service's (%s): the "
                    "service may refuse plays",
                    requestId, std::abs(minutes), minutes > 0 ? "ahead of" : "behind",
                    date.c_str());
    }
}

// The answer named a newer plug-in: keep its address and, if the user wants to know, offer it.
// The address comes from the network: only a web address with a host is offered, one whose
// authority every reader splits alike, and the question shows the whole address the shell opens.
void CZimbler::OfferUpgrade(int requestId, const std::string& firstLine) {
    static const char* kModule = "CZimbler::ThreadCallback";
    const std::string url = TrimWhiteSpace(TextAfter(firstLine, 6));
    SetUpgradeUrl(url);
    const int showUpgradeInfo = GetSettings().showUpgradeInfo;
    IQuestions* questions = m_platform.questions;
    std::string host, path;
    if (!IsWebAddress(url) || !SplitUrl(url, host, path)) {
        Debug().Log(9, kModule, "ReqID %d, Upgrade address is not a web address - %s", requestId,
                    url.c_str());
    } else if (!HasPlainAuthority(url)) {
        Debug().Log(9, kModule,
                    "ReqID %d, Upgrade address refused: its host part holds a backslash, @, %% "
                    "or a control character - %s",
                    requestId, url.c_str());
    } else if (showUpgradeInfo && questions) {
        const int answer = questions->ShowMessageBox(
            nullptr,
            "There is a new version of the Harkvale plugin available from\n\n" + url +
                "\n\nWould you like to visit the web site to download it?",
            GetPluginName(), kMbYesNo | kMbIconQuestion);
        if (answer == kIdYes) {
            questions->OpenFile(nullptr, url);
        }
    }
    Debug().Log(8, kModule, "ReqID %d, Handshake Response - new Version of plugin available at %s",
                requestId, url.c_str());
}

void CZimbler::HandleHandshakeAnswer(int requestId, const std::vector<std::string>& lines,
                                     const std::string& response) {
    static const char* kModule = "CZimbler::ThreadCallback";
    const std::string& first = lines[0];
    NoteResponse(first);
    if (lines.size() != 3 && lines.size() != 4) {
        if (Contains(first, "FAILED")) {
            const std::string reason = TextAfter(first, 6);
            if (reason.size() > 1) {
                Debug().Log(9, kModule, "ReqID %d, %s", requestId, reason.c_str());
            }
        } else {
            Debug().Log(9, kModule,
                        "ReqID %d, Unexpected handshake response - %d responses received - %s",
                        requestId, int(lines.size()), response.c_str());
        }
        return;
    }

    if (Contains(first, "UPTODATE")) {
        Debug().Log(5, kModule, "ReqID %d, Handshake Response - Plugin is uptodate", requestId);
    } else if (Contains(first, "UPDATE")) {
        OfferUpgrade(requestId, first);
    } else {
        Debug().Log(9, kModule, "ReqID %d, Unknown version status reponse in handshake", requestId);
    }

    size_t next = 1;
    if (lines.size() == 4) {
        if (!TrimWhiteSpace(lines[1]).empty()) {
            SetChallenge(lines[1]);
        } else {
            Debug().Log(9, kModule, "ReqID %d, Missing Challenge from handshake", requestId);
        }
        next = 2;
    }
    bool stepDown = false;
    if (!lines[next].empty()) {
        stepDown = !SetSubmitURL(lines[next]);
    } else {
        Debug().Log(9, kModule, "ReqID %d, Missing Submit URL from handshake", requestId);
    }
    const std::string& last = lines.back();
    if (!last.empty() && last.compare(0, 8, "INTERVAL") == 0) {
        SetInterval(TextAfter(last, 8));
        Debug().Log(5, kModule, "ReqID %d, New Interval is %d", requestId,
                    Snapshot().submitInterval);
    } else {
        Debug().Log(9, kModule, "ReqID %d, Missing Interval from handshake", requestId);
    }
    // Without a challenge response nothing could be sent until the player restarts: such an
    // answer fails the handshake, which is tried again after the usual wait.
    if (Snapshot().challengeResponse.empty()) {
        if (lines.size() == 3) {
            Debug().Log(9, kModule, "ReqID %d, Missing Challenge from handshake", requestId);
        }
        return;
    }
    if (stepDown) {
        return;  // fails the handshake: it is tried again after the usual wait
    }
    MarkHandshakeComplete();
    Debug().Log(5, kModule, "ReqID %d, Server handshake completed OK", requestId);
}
