// CZimbler's HTTP exchange: GetURL, PostURL, the answer body, request errors.
#include <cstdio>

#include "core/Dates.h"
#include "diagnostics/Debug.h"
#include "engine/Zimbler.h"
#include "protocol/Answer.h"
#include "protocol/RequestEncoding.h"
#include "protocol/Url.h"

namespace {

const int kMaxSends = 3;
const uint32_t kReadChunk = 8191;

std::string ProxyName(const ZimblerSettings& settings) {
    if (!settings.useProxy) {
        return std::string();
    }
    char port[16];
    std::snprintf(port, sizeof(port), "%d", settings.proxyPort);
    return settings.proxyServer + ":" + port;
}

bool HasProxyCredentials(const ZimblerSettings& settings) {
    return settings.useProxyAuth && !settings.proxyUser.empty() && !settings.proxyPass.empty();
}

bool IsRedirect(int status) {
    return status >= 300 && status <= 399;
}

// Texts from the network shown in the status or the log are cut to this length.
const size_t kMaxShownAddress = 200;

// True when the 407 just read on `request` asks for a proxy logon (Proxy-Authenticate) and a
// proxy really carries requests to `host`: the proxy setting, or the system's proxy for the
// request's scheme.
bool IsProxyLogonRequest(IHttpClient& http, HttpHandle request, const ZimblerSettings& settings,
                         const std::string& host, bool secure) {
    std::string challenge, proxies, bypass;
    if (!http.QueryHeader(request, "Proxy-Authenticate", challenge)) {
        return false;
    }
    return settings.useProxy || (http.QuerySystemProxy(proxies, bypass) &&
                                 ProxyServesHost(proxies, bypass, host, secure));
}

}  // namespace

// The handles of one exchange. While the exchange belongs to a tracked request thread they are
// kept in its CRequest, so that shutdown and the time limit can end it from another thread: an
// abort closes them only while the thread is in a call with them (the call then fails at once);
// otherwise the thread makes no further call and closes them itself. Taking them out is a move
// under m_requestLock; closing is the owner's destructor, outside it.
class CZimbler::CExchangeHandles {
  public:
    CExchangeHandles(CZimbler& engine, IHttpClient& http, int requestId)
        : m_engine(engine), m_http(http) {
        CLockGuard hold(m_engine.m_requestLock);
        for (auto& request : m_engine.m_requests) {
            if (request->params.requestId == requestId) {
                m_request = request.get();
            }
        }
    }
    ~CExchangeHandles() { CloseAll(); }

    // Keeps `handle` in `slot`; false (and the handle closed) when the request was aborted.
    bool Keep(CHttpHandles::Slot slot, HttpHandle handle) {
        CHttpHandles refused;  // as in CloseAll
        CLockGuard hold(m_engine.m_requestLock);
        if (m_request && m_request->aborted) {
            refused.Hold(m_http, slot, handle);
            return false;  // closed by `refused`, after the lock
        }
        Slots().Hold(m_http, slot, handle);
        return true;
    }

    // Makes `call` with the handles unless the request was aborted; false then, or when the call
    // failed.
    template <typename Call>
    bool Use(Call call) {
        {
            CLockGuard hold(m_engine.m_requestLock);
            if (m_request && m_request->aborted) {
                return false;
            }
            if (m_request) {
                m_request->inCall = 1;
            }
        }
        struct CLeave {
            CExchangeHandles& owner;
            ~CLeave() {
                CLockGuard hold(owner.m_engine.m_requestLock);
                if (owner.m_request) {
                    owner.m_request->inCall = 0;
                }
            }
        } leave{*this};
        return call();
    }

    bool Aborted() {
        CLockGuard hold(m_engine.m_requestLock);
        return m_request && m_request->aborted;
    }

    // Closes request, connection and Internet handle, in that order, unless an abort took them.
    void CloseAll() {
        CHttpHandles taken;  // declared before the lock: it closes them once the lock is free
        CLockGuard hold(m_engine.m_requestLock);
        taken = std::move(Slots());
    }

  private:
    CHttpHandles& Slots() { return m_request ? m_request->handles : m_local; }

    CZimbler& m_engine;
    IHttpClient& m_http;
    // The tracked request; it outlives its thread's exchange.
    CRequest* m_request = nullptr;
    CHttpHandles m_local;
};

// Opens the session, the connection and the request, each kept in `handles`; null when a step
// failed or the exchange was aborted.
// The service gets no cookie (none is kept from its answers either, so a spoofed answer cannot
// plant one for later requests or the browser), no automatic logon with the user's Windows
// credentials, and no redirect is followed: an answer could otherwise move requests past the
// Server box's rules. WinInet's logon (`proxyLogon`: with the proxy credentials configured here,
// or with the Windows logon for a proxy that takes it) is allowed only on the request that
// answers a proxy's 407.
// Over TLS, WinInet checks the certificate as the system does: no flag ever turns a check off.
HttpHandle CZimbler::OpenRequest(IHttpClient& http, CExchangeHandles& handles, const char* module,
                                 bool post, const std::string& host, int port, bool secure,
                                 const std::string& object, const ZimblerSettings& settings,
                                 int requestId, bool proxyLogon) {
    const std::string userAgent =
        GetUserAgent(GetPluginName(), GetClientId(), m_appInfo.GetFileVersion());
    uint32_t flags = kHttpFlagReload | kHttpFlagNoCacheWrite | kHttpFlagPragmaNoCache |
                     kHttpFlagNoCookies | kHttpFlagNoAutoRedirect;
    if (settings.useKeepAlive || settings.useProxyAuth) {
        flags |= kHttpFlagKeepConnection;
    }
    if (!proxyLogon) {
        flags |= kHttpFlagNoAuth;
    }
    if (secure) {
        flags |= kHttpFlagSecure;
    }
    HttpHandle internet = http.Open(userAgent, ProxyName(settings));
    if (!internet) {
        LogRequestError(module, "InternetOpen", requestId);
        return nullptr;
    }
    if (!handles.Keep(CHttpHandles::kInternet, internet)) {
        return nullptr;
    }
    HttpHandle connection = nullptr;
    if (!handles.Use([&] { return (connection = http.Connect(internet, host, port)); })) {
        LogRequestError(module, "InternetConnect", requestId);
        return nullptr;
    }
    if (!handles.Keep(CHttpHandles::kConnection, connection)) {
        return nullptr;
    }
    HttpHandle request = nullptr;
    if (!handles.Use([&] {
            return (request = http.OpenRequest(connection, post ? "POST" : "GET", object, flags));
        })) {
        LogRequestError(module, "HttpOpenRequest", requestId);
        return nullptr;
    }
    if (!handles.Keep(CHttpHandles::kRequest, request)) {
        return nullptr;
    }
    return request;
}

// The exchange that GetURL and PostURL share; `object` is the request target, `body` empty
// for a GET.
int CZimbler::Exchange(const char* module, bool post, const std::string& host, int port,
                       bool secure, const std::string& object, const std::string& body,
                       std::string& response, int requestId) {
    response.clear();
    IHttpClient* http = m_platform.http;
    if (!http) {
        return 0;
    }
    // The Host header names a port that is not the scheme's own.
    const std::string hostHeader =
        port == (secure ? kHttpsPort : kHttpPort) ? host : host + ":" + std::to_string(port);
    const std::string headers = post ? GetPostHeader(hostHeader) : std::string();
    const ZimblerSettings settings = GetSettings();
    CExchangeHandles handles(*this, *http, requestId);
    bool proxyLogon = false;
    HttpHandle request = OpenRequest(*http, handles, module, post, host, port, secure, object,
                                     settings, requestId, proxyLogon);
    if (!request) {
        return 0;
    }

    int status = 0;
    bool revocationSkipped = false;
    for (int sendsLeft = kMaxSends; sendsLeft > 0; --sendsLeft) {
        if (!handles.Use([&] { return http->SendRequest(request, headers, body); })) {
            const uint32_t code = http->LastErrorCode();
            // As browsers do: a revocation list that cannot be reached does not stop the
            // request; a certificate known to be revoked (another error) still does.
            if (secure && code == kErrorCertRevocationFailed && !revocationSkipped &&
                handles.Use([&] { return http->IgnoreRevocation(request); })) {
                revocationSkipped = true;
                Debug().Log(5, module,
                            "ReqId %d, Revocation of the certificate of %s could not be checked: "
                            "sent again without that check",
                            requestId, host.c_str());
                ++sendsLeft;
                continue;
            }
            LogRequestError(module, "HttpSendRequest", requestId);
            if (secure) {
                NoteCertificateError(host, code);
            }
            return status;
        }
        if (!handles.Use([&] { return http->QueryStatusCode(request, status); })) {
            return status;
        }
        if (status == 200) {
            response = ReadResponseBody(handles, request);
            if (handles.Aborted()) {
                // Cut off by the time limit: what was read is not the whole answer.
                response.clear();
                return 0;
            }
            NoteServerContact();
            std::string date;
            if (!post && handles.Use([&] { return http->QueryDate(request, date); })) {
                CheckClock(date, requestId);
            }
            return status;
        }
        if (IsRedirect(status)) {
            // Not followed: the listener decides in the Server box whether to go there.
            std::string location;
            handles.Use([&] { return http->QueryHeader(request, "Location", location); });
            location = location.substr(0, kMaxShownAddress);
            for (char& c : location) {
                c = static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
            }
            Debug().Log(9, module, "ReqId %d, Server answered %d and moved to %s: not followed",
                        requestId, status, location.c_str());
            if (!location.empty()) {
                NoteServerMoved(location);
            }
            return status;
        }
        // Only a proxy may ask for a logon: never a 401, nor a 407 that does not come from a
        // proxy the requests really go through.
        if (status != 407 || !handles.Use([&] {
                return IsProxyLogonRequest(*http, request, settings, host, secure);
            })) {
            return status;
        }
        if (sendsLeft == 1) {
            return status;  // no send is left to answer it
        }
        // Over TLS every send after a 407 goes on a request of its own: the 407 answered the
        // tunnel's CONNECT, and WinInet (Wine's, at least) may send the request again on that
        // handle without a tunnel, in the clear to the proxy.
        if (!proxyLogon || secure) {
            proxyLogon = true;
            handles.CloseAll();
            request = OpenRequest(*http, handles, module, post, host, port, secure, object,
                                  settings, requestId, proxyLogon);
            if (!request) {
                return status;
            }
        }
        if (!HasProxyCredentials(settings)) {
            // WinInet's own logon, for a proxy that takes the Windows one.
            continue;
        }
        if (!handles.Use([&] { return http->SetProxyUserName(request, settings.proxyUser); })) {
            Debug().Log(9, "CZimbler::GetURL", "ReqId %d, Failed in SetOption for Proxy User",
                        requestId);
            return status;
        }
        if (!handles.Use([&] { return http->SetProxyPassword(request, settings.proxyPass); })) {
            Debug().Log(9, "CZimbler::GetURL", "ReqId %d, Failed in SetOption for Proxy Password",
                        requestId);
        }
    }
    return status;
}

int CZimbler::GetURL(std::string host, std::string path, std::string query, std::string& response,
                     int requestId, int port, int secure) {
    Debug().Log(3, "CZimbler::GetURL", "ReqId %d, Getting URL from Server %s%s%s", requestId,
                host.c_str(), path.c_str(), query.c_str());
    return Exchange("CZimbler::GetURL", false, host, port, secure != 0, path + query, std::string(),
                    response, requestId);
}

int CZimbler::PostURL(std::string host, std::string path, std::string body, std::string& response,
                      int requestId, int port, int secure) {
    Debug().Log(3, "CZimbler::PostURL", "ReqId %d, Getting URL from Server %s%s%s", requestId,
                host.c_str(), path.c_str(), MaskChallengeResponse(body).c_str());
    return Exchange("CZimbler::PostURL", true, host, port, secure != 0, path, body, response,
                    requestId);
}

std::string CZimbler::ReadResponseBody(CExchangeHandles& handles, HttpHandle request) {
    std::string text;
    char chunk[kReadChunk + 1];
    // One byte past the limit is enough to know the answer is too long (ParseReponse refuses it).
    // The limit counts the bytes received, not those taken: zero bytes are not taken.
    size_t received = 0;
    while (received <= kMaxAnswerBytes) {
        uint32_t read = 0;
        if (!handles.Use(
                [&] { return m_platform.http->ReadFile(request, chunk, kReadChunk, read); }) ||
            read == 0) {
            break;
        }
        read = read < kReadChunk ? read : kReadChunk;
        received += read;
        chunk[read] = 0;
        // Bytes after a zero byte inside a chunk are not taken.
        text += chunk;
    }
    if (received > kMaxAnswerBytes && text.size() <= kMaxAnswerBytes) {
        // Too long however little of it was taken: kept past the limit, so that it is refused.
        text.resize(kMaxAnswerBytes + 1, '\0');
    }
    return text;
}

void CZimbler::LogRequestError(const std::string& module, const std::string& step, int requestId) {
    uint32_t code = 0;
    std::string text, info;
    if (m_platform.http) {
        code = m_platform.http->LastErrorCode();
        text = m_platform.http->ErrorText(code);
        info = m_platform.http->LastResponseInfo().substr(0, 1023);
    }
    Debug().Log(9, module.c_str(), "ReqID %d, %s - %s (%d) - %s", requestId, step.c_str(),
                text.c_str(), int(code), info.c_str());
}
