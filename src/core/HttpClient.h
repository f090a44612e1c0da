// The HTTP seam: the WinInet calls of one request, one method per call, so the Windows adapter
// only forwards them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

// An open WinInet handle (HINTERNET); null when a call failed.
using HttpHandle = void*;

// Request flags, with WinInet's values.
constexpr uint32_t kHttpFlagReload = 0x80000000u;          // INTERNET_FLAG_RELOAD
constexpr uint32_t kHttpFlagNoCacheWrite = 0x04000000u;    // INTERNET_FLAG_NO_CACHE_WRITE
constexpr uint32_t kHttpFlagPragmaNoCache = 0x00000100u;   // INTERNET_FLAG_PRAGMA_NOCACHE
constexpr uint32_t kHttpFlagKeepConnection = 0x00400000u;  // INTERNET_FLAG_KEEP_CONNECTION
constexpr uint32_t kHttpFlagNoCookies = 0x00080000u;       // INTERNET_FLAG_NO_COOKIES
constexpr uint32_t kHttpFlagNoAuth = 0x00040000u;          // INTERNET_FLAG_NO_AUTH
constexpr uint32_t kHttpFlagNoAutoRedirect = 0x00200000u;  // INTERNET_FLAG_NO_AUTO_REDIRECT
constexpr uint32_t kHttpFlagSecure = 0x00800000u;          // INTERNET_FLAG_SECURE

// WinInet's errors about a server's certificate.
constexpr uint32_t kErrorCertDateInvalid = 12037;       // ERROR_INTERNET_SEC_CERT_DATE_INVALID
constexpr uint32_t kErrorCertNameInvalid = 12038;       // ERROR_INTERNET_SEC_CERT_CN_INVALID
constexpr uint32_t kErrorInvalidCa = 12045;             // ERROR_INTERNET_INVALID_CA
constexpr uint32_t kErrorCertRevocationFailed = 12057;  // ERROR_INTERNET_SEC_CERT_REV_FAILED
constexpr uint32_t kErrorInvalidCert = 12169;           // ERROR_INTERNET_SEC_INVALID_CERT
constexpr uint32_t kErrorCertRevoked = 12170;           // ERROR_INTERNET_SEC_CERT_REVOKED

// The reason, in plain words, for one of the errors above; null for any other code.
inline const char* CertificateErrorReason(uint32_t code) {
    switch (code) {
        case kErrorInvalidCa:
            return "unknown authority";
        case kErrorCertNameInvalid:
            return "wrong name";
        case kErrorCertDateInvalid:
            return "expired or not yet valid";
        case kErrorCertRevoked:
            return "revoked";
        case kErrorCertRevocationFailed:
            return "revocation could not be checked";
        case kErrorInvalidCert:
            return "not valid";
    }
    return nullptr;
}

constexpr int kHttpPort = 80;    // INTERNET_DEFAULT_HTTP_PORT
constexpr int kHttpsPort = 443;  // INTERNET_DEFAULT_HTTPS_PORT

class IHttpClient {
  public:
    virtual ~IHttpClient() = default;

    // InternetOpenA: with an empty proxy name INTERNET_OPEN_TYPE_PRECONFIG and no proxy, else
    // INTERNET_OPEN_TYPE_PROXY with that name; no bypass list, no flags.
    virtual HttpHandle Open(const std::string& userAgent, const std::string& proxyName) = 0;
    // InternetConnectA: HTTP service, no user name or password, no flags.
    virtual HttpHandle Connect(HttpHandle internet, const std::string& host, int port) = 0;
    // HttpOpenRequestA: default HTTP version, no referrer, no accept types.
    virtual HttpHandle OpenRequest(HttpHandle connection, const std::string& verb,
                                   const std::string& object, uint32_t flags) = 0;
    // HttpSendRequestA: headers and body with their lengths (both empty for a GET); true when
    // the request was sent and an answer received.
    virtual bool SendRequest(HttpHandle request, const std::string& headers,
                             const std::string& body) = 0;
    // HttpQueryInfoA with HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER.
    virtual bool QueryStatusCode(HttpHandle request, int& status) = 0;
    // HttpQueryInfoA with HTTP_QUERY_DATE: the answer's "Date" header as sent; false without one.
    virtual bool QueryDate(HttpHandle, std::string&) { return false; }
    // HttpQueryInfoA with HTTP_QUERY_CUSTOM: the answer's header `name` as sent; false without
    // one.
    virtual bool QueryHeader(HttpHandle, const std::string&, std::string&) { return false; }
    // InternetQueryOptionA(NULL, INTERNET_OPTION_PROXY): the system's proxy list and bypass list,
    // which requests opened without a proxy name use; false when the system goes direct.
    virtual bool QuerySystemProxy(std::string&, std::string&) { return false; }
    // Adds SECURITY_FLAG_IGNORE_REVOCATION to the request's INTERNET_OPTION_SECURITY_FLAGS: only
    // for the one resend after a revocation list could not be reached.
    virtual bool IgnoreRevocation(HttpHandle) { return false; }
    // InternetSetOptionA with INTERNET_OPTION_PROXY_USERNAME / INTERNET_OPTION_PROXY_PASSWORD.
    virtual bool SetProxyUserName(HttpHandle request, const std::string& user) = 0;
    virtual bool SetProxyPassword(HttpHandle request, const std::string& password) = 0;
    // InternetReadFile: up to `size` bytes into `buffer`; `read` is 0 at the end of the body.
    virtual bool ReadFile(HttpHandle request, char* buffer, uint32_t size, uint32_t& read) = 0;
    // InternetCloseHandle. Closing a handle from another thread makes a call pending on it
    // (or on a handle opened from it) fail at once; that is how shutdown aborts an exchange.
    virtual void CloseHandle(HttpHandle handle) = 0;
    // InternetGetLastResponseInfoA into a zeroed buffer of 1024 bytes (at most 1023 characters).
    virtual std::string LastResponseInfo() = 0;
    // GetLastError of the calling thread, and the system's message for a code (FormatMessageA,
    // default language, with the line end the system puts there).
    virtual uint32_t LastErrorCode() = 0;
    virtual std::string ErrorText(uint32_t code) = 0;
};

// The three handles of one exchange (Internet handle, connection, request) with the client that
// closes them. Move-only, so each handle has one owner at a time; the owner that has them last
// closes them once, request first, when it goes.
class CHttpHandles {
  public:
    enum Slot { kInternet = 0, kConnection = 1, kRequest = 2 };

    CHttpHandles() = default;
    ~CHttpHandles() { Close(); }
    CHttpHandles(const CHttpHandles&) = delete;
    CHttpHandles& operator=(const CHttpHandles&) = delete;
    CHttpHandles(CHttpHandles&& other) noexcept { TakeFrom(other); }
    CHttpHandles& operator=(CHttpHandles&& other) noexcept {
        if (this != &other) {
            Close();
            TakeFrom(other);
        }
        return *this;
    }

    // Takes `handle`, opened by `client`, into `slot`.
    void Hold(IHttpClient& client, Slot slot, HttpHandle handle) {
        m_client = &client;
        m_handles[slot] = handle;
    }
    bool Empty() const { return !m_handles[0] && !m_handles[1] && !m_handles[2]; }
    void Close() {
        for (int i = kRequest; i >= kInternet; --i) {
            if (m_handles[i]) {
                m_client->CloseHandle(std::exchange(m_handles[i], nullptr));
            }
        }
    }

  private:
    void TakeFrom(CHttpHandles& other) {
        m_client = other.m_client;
        for (int i = 0; i < 3; ++i) {
            m_handles[i] = std::exchange(other.m_handles[i], nullptr);
        }
    }

    IHttpClient* m_client = nullptr;
    HttpHandle m_handles[3] = {nullptr, nullptr, nullptr};
};
