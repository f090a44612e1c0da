// The HTTP seam on WinInet: InternetOpenA, InternetConnectA, HttpOpenRequestA and the rest.
#include "win32/WinInetHttpClient.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <vector>

#include "win32/WinCalls.h"

namespace {

// The range WinInet keeps for its own error codes.
constexpr DWORD kWinInetFirstError = 12000;
// A code in this range takes its text from wininet.dll in ErrorText.
constexpr DWORD kWinInetLastError = 12999;

// How long a request waits for the service: to connect, and for each piece of its own sending
// and of the answer. Without a bound, a service that takes the request and never answers holds
// the request thread, and with it the handshake's or the batch's in-flight flag, for as long as
// the player runs.
constexpr DWORD kConnectTimeoutMs = 60000;
// For example, an answer that stalls for more than 30 seconds between pieces fails the read, while
// a long download that keeps arriving does not.
constexpr DWORD kTransferTimeoutMs = 30000;

// The option takes a pointer to the value and its size. A failed set is ignored, which leaves
// WinInet's default in place.
void SetTimeout(HINTERNET handle, DWORD option, DWORD milliseconds) {
    g_winCalls.InternetSetOptionA(handle, option, &milliseconds, sizeof(milliseconds));
}

// The engine's constants hold WinInet's own values, so flags and error codes cross the seam
// untranslated. Any mismatch stops the build.
static_assert(kHttpFlagSecure == INTERNET_FLAG_SECURE, "the seam passes WinInet's flags on");
static_assert(kErrorInvalidCa == ERROR_INTERNET_INVALID_CA &&
                  kErrorCertNameInvalid == ERROR_INTERNET_SEC_CERT_CN_INVALID &&
                  kErrorCertDateInvalid == ERROR_INTERNET_SEC_CERT_DATE_INVALID &&
                  kErrorCertRevocationFailed == ERROR_INTERNET_SEC_CERT_REV_FAILED &&
                  kErrorCertRevoked == ERROR_INTERNET_SEC_CERT_REVOKED &&
                  kErrorInvalidCert == ERROR_INTERNET_SEC_INVALID_CERT,
              "the engine names WinInet's certificate errors by their values");

}  // namespace

// With no proxy name, the session uses the system's configured settings; otherwise it goes through
// the named proxy. A null handle means failure.
HttpHandle CWinInetHttpClient::Open(const std::string& userAgent, const std::string& proxyName) {
    if (proxyName.empty()) {
        return g_winCalls.InternetOpenA(userAgent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr,
                                        nullptr, 0);
    }
    return g_winCalls.InternetOpenA(userAgent.c_str(), INTERNET_OPEN_TYPE_PROXY, proxyName.c_str(),
                                    nullptr, 0);
}

// The port is narrowed to the 16-bit INTERNET_PORT, so it must lie between 0 and 65535. No user
// name or password is given here.
HttpHandle CWinInetHttpClient::Connect(HttpHandle internet, const std::string& host, int port) {
    return g_winCalls.InternetConnectA(static_cast<HINTERNET>(internet), host.c_str(),
                                       static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
}

// `flags` are WinInet's request flags, passed on unchanged. The timeouts are set only on a handle
// that was created, and a null return means the request could not be opened.
HttpHandle CWinInetHttpClient::OpenRequest(HttpHandle connection, const std::string& verb,
                                           const std::string& object, uint32_t flags) {
    HINTERNET request =
        g_winCalls.HttpOpenRequestA(static_cast<HINTERNET>(connection), verb.c_str(),
                                    object.c_str(), nullptr, nullptr, nullptr, flags, 0);
    if (request) {
        // On the request itself: not every WinInet passes these on from the parent handles.
        SetTimeout(request, INTERNET_OPTION_CONNECT_TIMEOUT, kConnectTimeoutMs);
        SetTimeout(request, INTERNET_OPTION_SEND_TIMEOUT, kTransferTimeoutMs);
        SetTimeout(request, INTERNET_OPTION_RECEIVE_TIMEOUT, kTransferTimeoutMs);
    }
    return request;
}

bool CWinInetHttpClient::SendRequest(HttpHandle request, const std::string& headers,
                                     const std::string& body) {
    // Empty headers and an empty body go as null pointers. The cast only meets the parameter's
    // non-const type.
    return g_winCalls.HttpSendRequestA(static_cast<HINTERNET>(request),
                                       headers.empty() ? nullptr : headers.c_str(),
                                       static_cast<DWORD>(headers.size()),
                                       body.empty() ? nullptr : const_cast<char*>(body.data()),
                                       static_cast<DWORD>(body.size())) != FALSE;
}

// HTTP_QUERY_FLAG_NUMBER has WinInet parse the status into a DWORD, 404 rather than the text
// "404". `status` is left as it was on failure.
bool CWinInetHttpClient::QueryStatusCode(HttpHandle request, int& status) {
    DWORD code = 0;
    DWORD size = sizeof(code);
    if (!g_winCalls.HttpQueryInfoA(static_cast<HINTERNET>(request),
                                   HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &size,
                                   nullptr)) {
        return false;
    }
    status = static_cast<int>(code);
    return true;
}

// One byte is held back so the text stays terminated, and the copied length is capped at the
// buffer. A date too long for 255 bytes fails the query and returns false.
bool CWinInetHttpClient::QueryDate(HttpHandle request, std::string& date) {
    char buffer[256] = {};
    DWORD size = sizeof(buffer) - 1;
    if (!g_winCalls.HttpQueryInfoA(static_cast<HINTERNET>(request), HTTP_QUERY_DATE, buffer, &size,
                                   nullptr)) {
        return false;
    }
    date.assign(buffer, size < sizeof(buffer) - 1 ? size : sizeof(buffer) - 1);
    return true;
}

bool CWinInetHttpClient::QueryHeader(HttpHandle request, const std::string& name,
                                     std::string& value) {
    // HTTP_QUERY_CUSTOM takes the header's name in the buffer and puts its value there.
    std::vector<char> buffer(std::max<size_t>(name.size() + 1, 1024));
    // A try that fails with ERROR_INSUFFICIENT_BUFFER reports the bytes it needs in `size`, so the
    // buffer is regrown once; the name is copied in again on each try. Example: a 3000-byte answer
    // grows the buffer to 3001. A second shortfall returns false.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::copy(name.begin(), name.end(), buffer.begin());
        buffer[name.size()] = '\0';
        DWORD size = static_cast<DWORD>(buffer.size());
        if (g_winCalls.HttpQueryInfoA(static_cast<HINTERNET>(request), HTTP_QUERY_CUSTOM,
                                      buffer.data(), &size, nullptr)) {
            value.assign(buffer.data(), size < buffer.size() ? size : buffer.size());
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return false;
        }
        buffer.resize(std::max<size_t>(size + 1, name.size() + 1));
    }
    return false;
}

// The first query only learns the size, and its failure is expected. The buffer is at least one
// ProxyInfo long. The structure's pointers point into `buffer`, so both strings are copied out. It
// returns false unless the system names a proxy.
bool CWinInetHttpClient::QuerySystemProxy(std::string& proxies, std::string& bypass) {
    // INTERNET_PROXY_INFO of the ANSI call: its strings follow it in the same buffer.
    struct ProxyInfo {
        DWORD accessType;
        const char* proxy;
        const char* proxyBypass;
    };
    DWORD size = 0;
    g_winCalls.InternetQueryOptionA(nullptr, INTERNET_OPTION_PROXY, nullptr, &size);
    std::vector<char> buffer(std::max<size_t>(size, sizeof(ProxyInfo)));
    size = static_cast<DWORD>(buffer.size());
    if (!g_winCalls.InternetQueryOptionA(nullptr, INTERNET_OPTION_PROXY, buffer.data(), &size)) {
        return false;
    }
    const ProxyInfo* info = reinterpret_cast<const ProxyInfo*>(buffer.data());
    if (info->accessType != INTERNET_OPEN_TYPE_PROXY || !info->proxy || !*info->proxy) {
        return false;
    }
    proxies = info->proxy;
    bypass = info->proxyBypass ? info->proxyBypass : "";
    return true;
}

// Reads the request's current security flags and adds only SECURITY_FLAG_IGNORE_REVOCATION, so
// flags already set stay set. A failure of either call returns false.
bool CWinInetHttpClient::IgnoreRevocation(HttpHandle request) {
    DWORD flags = 0;
    DWORD size = sizeof(flags);
    if (!g_winCalls.InternetQueryOptionA(static_cast<HINTERNET>(request),
                                         INTERNET_OPTION_SECURITY_FLAGS, &flags, &size)) {
        return false;
    }
    flags |= SECURITY_FLAG_IGNORE_REVOCATION;
    return g_winCalls.InternetSetOptionA(static_cast<HINTERNET>(request),
                                         INTERNET_OPTION_SECURITY_FLAGS, &flags,
                                         sizeof(flags)) != FALSE;
}

bool CWinInetHttpClient::SetProxyUserName(HttpHandle request, const std::string& user) {
    return g_winCalls.InternetSetOptionA(
               static_cast<HINTERNET>(request), INTERNET_OPTION_PROXY_USERNAME,
               const_cast<char*>(user.c_str()), static_cast<DWORD>(user.size())) != FALSE;
}

bool CWinInetHttpClient::SetProxyPassword(HttpHandle request, const std::string& password) {
    return g_winCalls.InternetSetOptionA(
               static_cast<HINTERNET>(request), INTERNET_OPTION_PROXY_PASSWORD,
               const_cast<char*>(password.c_str()), static_cast<DWORD>(password.size())) != FALSE;
}

// `read` is written even on failure. A successful read of zero bytes is how WinInet marks the end
// of the answer.
bool CWinInetHttpClient::ReadFile(HttpHandle request, char* buffer, uint32_t size, uint32_t& read) {
    DWORD got = 0;
    BOOL ok = g_winCalls.InternetReadFile(static_cast<HINTERNET>(request), buffer, size, &got);
    read = got;
    return ok != FALSE;
}

void CWinInetHttpClient::CloseHandle(HttpHandle handle) {
    InternetCloseHandle(static_cast<HINTERNET>(handle));
}

// The call's result is not checked: the buffer starts zeroed and its last byte is forced to zero,
// so a failure gives an empty text.
std::string CWinInetHttpClient::LastResponseInfo() {
    char buffer[1024] = {};
    DWORD error = 0;
    DWORD length = sizeof(buffer) - 1;
    InternetGetLastResponseInfoA(&error, buffer, &length);
    buffer[sizeof(buffer) - 1] = '\0';
    return buffer;
}

// Must be called right after the failing call, before another call replaces this thread's last
// error.
uint32_t CWinInetHttpClient::LastErrorCode() {
    return GetLastError();
}

std::string CWinInetHttpClient::ErrorText(uint32_t code) {
    char buffer[1024] = {};
    // WinInet's own codes (12000 to 12999) have their texts in wininet.dll, not in the system's
    // message table; later versions add codes beyond the headers' last constant.
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // The module handle is passed even for the system table, where FormatMessageA ignores it
    // without FORMAT_MESSAGE_FROM_HMODULE. Example: 12002 reads from wininet.dll, while 5 reads
    // from the system. A code with no text leaves the zeroed buffer, so the result is empty.
    HMODULE wininet = GetModuleHandleA("wininet.dll");
    if (wininet && code >= kWinInetFirstError && code <= kWinInetLastError) {
        flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
    FormatMessageA(flags, wininet, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                   sizeof(buffer), nullptr);
    return buffer;
}
