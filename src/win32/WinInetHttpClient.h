// CWinInetHttpClient: the HTTP seam on WinInet, one forward per call.
#pragma once

#include "core/HttpClient.h"

// Each method overrides IHttpClient, so code written against the interface can be given this
// class. The handles from Open, Connect and OpenRequest go back in as the internet, connection and
// request arguments of the later calls, and each is given back through CloseHandle.
class CWinInetHttpClient : public IHttpClient {
  public:
    HttpHandle Open(const std::string& userAgent, const std::string& proxyName) override;
    HttpHandle Connect(HttpHandle internet, const std::string& host, int port) override;
    HttpHandle OpenRequest(HttpHandle connection, const std::string& verb,
                           const std::string& object, uint32_t flags) override;
    bool SendRequest(HttpHandle request, const std::string& headers,
                     const std::string& body) override;
    bool QueryStatusCode(HttpHandle request, int& status) override;
    bool QueryDate(HttpHandle request, std::string& date) override;
    bool QueryHeader(HttpHandle request, const std::string& name, std::string& value) override;
    bool QuerySystemProxy(std::string& proxies, std::string& bypass) override;
    bool IgnoreRevocation(HttpHandle request) override;
    bool SetProxyUserName(HttpHandle request, const std::string& user) override;
    bool SetProxyPassword(HttpHandle request, const std::string& password) override;
    // Reports success as the bool and the byte count through `read`, which is at most `size`.
    bool ReadFile(HttpHandle request, char* buffer, uint32_t size, uint32_t& read) override;
    void CloseHandle(HttpHandle handle) override;
    std::string LastResponseInfo() override;
    // LastErrorCode and ErrorText pair up: a code from LastErrorCode can be passed to ErrorText to
    // get its text.
    uint32_t LastErrorCode() override;
    std::string ErrorText(uint32_t code) override;
};
