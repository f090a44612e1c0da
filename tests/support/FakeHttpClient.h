// A scripted HTTP client: answers each send from a table per verb and records every request.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/HttpClient.h"
#include "core/Threading.h"
#include "support/Faults.h"

struct CScriptedAnswer {
    int status = 200;
    std::string body;
    bool sendFails = false;
    std::map<std::string, std::string> headers = {};  // by name, as sent
    uint32_t error = 12029;                           // the send's error code when it fails
    bool hangs = false;  // the send waits until its request handle is closed, then fails
};

// One request as the service would see it.
struct CRecordedRequest {
    std::string userAgent, proxyName, host, verb, object;
    int port = 0;
    uint32_t flags = 0;
    std::vector<std::string> headers, bodies;  // one per send
    bool delivered = false;                    // a send reached the service
    bool revocationIgnored = false;            // resent without the revocation check
    std::string proxyUser, proxyPass;
    // The last send's answer, and how much of it the client took: its status, every byte of it.
    int status = 0;
    std::string answer;
    bool statusRead = false, answerRead = false;

    // The service accepted the request with "OK" and the client read that answer whole: only
    // then may it count its plays as sent.
    bool AcceptedAndRead() const {
        const std::string firstLine = answer.substr(0, answer.find_first_of("\r\n"));
        return status == 200 && statusRead && answerRead && firstLine == "OK";
    }
};

class CFakeHttpClient : public IHttpClient, public CFaultable {
  public:
    // Answers for a verb, used in order; the last one keeps answering.
    void Script(const std::string& verb, std::vector<CScriptedAnswer> answers) {
        CLockGuard hold(m_lock);
        m_scripts[verb] = std::deque<CScriptedAnswer>(answers.begin(), answers.end());
    }
    // A proxy on the way that answers 407 (with a Proxy-Authenticate header) to every send until
    // the request carries this login.
    void RequireProxyLogin(const std::string& user, const std::string& password) {
        CLockGuard hold(m_lock);
        m_proxyUser = user;
        m_proxyPass = password;
    }
    // Answers every send from now on from its body, in place of the scripts.
    void Respond(std::function<CScriptedAnswer(const std::string& body)> responder) {
        CLockGuard hold(m_lock);
        m_responder = std::move(responder);
    }
    // The system's proxy list and bypass list, for requests opened without a proxy name; none
    // when `proxies` is empty.
    void SetSystemProxy(const std::string& proxies, const std::string& bypass) {
        CLockGuard hold(m_lock);
        m_systemProxies = proxies;
        m_systemBypass = bypass;
    }
    // The "Date" header of the answers from now on; none when empty.
    void SetDate(const std::string& date) {
        CLockGuard hold(m_lock);
        m_date = date;
    }
    // Bytes handed out per read, to show the body is read in chunks.
    void SetReadChunk(uint32_t bytes) { m_readChunk = bytes; }
    // Sends then wait until their request handle is closed, and fail: a server that never
    // answers, cut off by closing the handles.
    void BlockSends() { m_block = true; }
    // Call only while no send is in flight.
    void UnblockSends() { m_block = false; }
    // Sends wait (counted as blocked) until ReleaseSends, then answer as scripted.
    void HoldSends() { m_hold = true; }
    void ReleaseSends() { m_released.Set(); }
    int BlockedSends() {
        CLockGuard hold(m_lock);
        return m_blocked;
    }
    // Sends waiting for their handle's close (BlockSends, or an answer that hangs) whose handle
    // is still open: once it is closed, the send is about to return.
    int HangingSends() {
        CLockGuard hold(m_lock);
        int hanging = 0;
        for (HttpHandle handle : m_hanging) {
            hanging += int(m_open.count(handle));
        }
        return hanging;
    }

    std::vector<CRecordedRequest> Requests() {
        CLockGuard hold(m_lock);
        return m_requests;
    }
    // Handles opened and not closed, and closes of a handle that was not open.
    int OpenHandles() {
        CLockGuard hold(m_lock);
        return int(m_open.size());
    }
    int BadCloses() {
        CLockGuard hold(m_lock);
        return m_badCloses;
    }
    // Calls made with a handle after it was closed: WinInet may have given its value to another
    // request by then, whose answer the call would read.
    int UsesAfterClose() {
        CLockGuard hold(m_lock);
        return m_usesAfterClose;
    }
    // Runs once a status code was read, outside the client's lock, on the request's thread.
    void AfterStatus(std::function<void()> action) {
        CLockGuard hold(m_lock);
        m_afterStatus = std::move(action);
    }

    HttpHandle Open(const std::string& userAgent, const std::string& proxyName) override {
        if (Fails("http.Open")) {
            return nullptr;
        }
        CLockGuard hold(m_lock);
        const HttpHandle handle = NewHandle();
        m_pending[handle].userAgent = userAgent;
        m_pending[handle].proxyName = proxyName;
        return handle;
    }
    HttpHandle Connect(HttpHandle internet, const std::string& host, int port) override {
        if (Fails("http.Connect")) {
            return nullptr;
        }
        CLockGuard hold(m_lock);
        NoteUse(internet);
        const HttpHandle handle = NewHandle();
        CRecordedRequest request = m_pending[internet];
        request.host = host;
        request.port = port;
        m_pending[handle] = request;
        return handle;
    }
    HttpHandle OpenRequest(HttpHandle connection, const std::string& verb,
                           const std::string& object, uint32_t flags) override {
        if (Fails("http.OpenRequest")) {
            return nullptr;
        }
        CLockGuard hold(m_lock);
        NoteUse(connection);
        const HttpHandle handle = NewHandle();
        CRecordedRequest request = m_pending[connection];
        request.verb = verb;
        request.object = object;
        request.flags = flags;
        m_index[handle] = m_requests.size();
        m_requests.push_back(request);
        return handle;
    }
    bool SendRequest(HttpHandle request, const std::string& headers,
                     const std::string& body) override {
        if (Fails("http.SendRequest")) {
            return false;
        }
        CScriptedAnswer answer;
        bool hangs = false;
        {
            CLockGuard hold(m_lock);
            NoteUse(request);
            if (!m_open.count(request)) {
                return false;
            }
            CRecordedRequest& recorded = m_requests[m_index[request]];
            recorded.headers.push_back(headers);
            recorded.bodies.push_back(body);
            std::deque<CScriptedAnswer>& script = m_scripts[recorded.verb];
            if (!m_proxyUser.empty() &&
                (recorded.proxyUser != m_proxyUser || recorded.proxyPass != m_proxyPass)) {
                answer.status = 407;
                answer.headers["Proxy-Authenticate"] = "Basic realm=\"proxy\"";
            } else if (!script.empty()) {
                answer = script.front();
                if (script.size() > 1) {
                    script.pop_front();
                }
            }
            if (m_responder) {
                answer = m_responder(body);
            }
            if (m_block || m_hold || answer.hangs) {
                ++m_blocked;
            }
            hangs = m_block || answer.hangs;
            if (hangs) {
                m_hanging.insert(request);
            }
        }
        if (m_hold) {
            m_released.Wait(30000);
        }
        if (hangs) {
            CEvent pause;
            while (IsOpen(request)) {
                pause.Wait(2);
            }
            CLockGuard hold(m_lock);
            m_hanging.erase(request);
            return false;
        }
        if (answer.sendFails) {
            CLockGuard hold(m_lock);
            m_lastError = answer.error;
            return false;
        }
        CLockGuard hold(m_lock);
        CRecordedRequest& recorded = m_requests[m_index[request]];
        recorded.delivered = true;
        recorded.status = answer.status;
        recorded.answer = answer.body;
        recorded.statusRead = false;
        recorded.answerRead = answer.body.empty();
        m_status[request] = answer.status;
        m_bodies[request] = answer.body;
        m_dates[request] = m_date;
        m_headers[request] = answer.headers;
        return true;
    }
    bool QueryHeader(HttpHandle request, const std::string& name, std::string& value) override {
        CLockGuard hold(m_lock);
        const auto& headers = m_headers[request];
        const auto found = headers.find(name);
        if (found == headers.end()) {
            return false;
        }
        value = found->second;
        return true;
    }
    bool QuerySystemProxy(std::string& proxies, std::string& bypass) override {
        CLockGuard hold(m_lock);
        proxies = m_systemProxies;
        bypass = m_systemBypass;
        return !proxies.empty();
    }
    bool QueryDate(HttpHandle request, std::string& date) override {
        CLockGuard hold(m_lock);
        NoteUse(request);
        date = m_dates[request];
        return !date.empty();
    }
    bool QueryStatusCode(HttpHandle request, int& status) override {
        if (Fails("http.QueryStatusCode")) {
            return false;
        }
        std::function<void()> afterStatus;
        {
            CLockGuard hold(m_lock);
            NoteUse(request);
            if (!m_open.count(request) || !m_status.count(request)) {
                return false;
            }
            status = m_status[request];
            m_requests[m_index[request]].statusRead = true;
            afterStatus = std::move(m_afterStatus);
            m_afterStatus = nullptr;
        }
        if (afterStatus) {
            afterStatus();
        }
        return true;
    }
    bool SetProxyUserName(HttpHandle request, const std::string& user) override {
        if (Fails("http.SetProxyUserName")) {
            return false;
        }
        CLockGuard hold(m_lock);
        NoteUse(request);
        m_requests[m_index[request]].proxyUser = user;
        return m_open.count(request) > 0;
    }
    bool SetProxyPassword(HttpHandle request, const std::string& password) override {
        if (Fails("http.SetProxyPassword")) {
            return false;
        }
        CLockGuard hold(m_lock);
        NoteUse(request);
        m_requests[m_index[request]].proxyPass = password;
        return m_open.count(request) > 0;
    }
    bool ReadFile(HttpHandle request, char* buffer, uint32_t size, uint32_t& read) override {
        if (Fails("http.ReadFile")) {
            return false;
        }
        CLockGuard hold(m_lock);
        NoteUse(request);
        if (!m_open.count(request)) {
            return false;
        }
        std::string& body = m_bodies[request];
        read = uint32_t(body.size()) < size ? uint32_t(body.size()) : size;
        read = read < m_readChunk ? read : m_readChunk;
        std::memcpy(buffer, body.data(), read);
        body.erase(0, read);
        m_requests[m_index[request]].answerRead = body.empty();
        return true;
    }
    void CloseHandle(HttpHandle handle) override {
        CLockGuard hold(m_lock);
        if (!m_open.erase(handle)) {
            ++m_badCloses;
        }
        m_closed[handle] = 1;
    }
    std::string LastResponseInfo() override { return "no answer"; }
    uint32_t LastErrorCode() override {
        CLockGuard hold(m_lock);
        return m_lastError;
    }
    bool IgnoreRevocation(HttpHandle request) override {
        CLockGuard hold(m_lock);
        NoteUse(request);
        m_requests[m_index[request]].revocationIgnored = true;
        return true;
    }
    std::string ErrorText(uint32_t) override { return "cannot connect\r\n"; }

  private:
    uint32_t m_lastError = 12029;
    HttpHandle NewHandle() {
        const HttpHandle handle = reinterpret_cast<HttpHandle>(++m_nextHandle);
        m_open[handle] = 1;
        return handle;
    }
    // Under m_lock.
    void NoteUse(HttpHandle handle) { m_usesAfterClose += m_closed.count(handle) ? 1 : 0; }
    bool IsOpen(HttpHandle handle) {
        CLockGuard hold(m_lock);
        return m_open.count(handle) > 0;
    }

    CLock m_lock;
    uintptr_t m_nextHandle = 0x1000;
    std::map<HttpHandle, int> m_open;
    std::map<HttpHandle, int> m_closed;
    std::map<HttpHandle, CRecordedRequest> m_pending;
    std::map<HttpHandle, size_t> m_index;
    std::map<HttpHandle, int> m_status;
    std::map<HttpHandle, std::string> m_bodies;
    std::map<HttpHandle, std::string> m_dates;
    std::map<HttpHandle, std::map<std::string, std::string>> m_headers;
    std::string m_systemProxies, m_systemBypass;
    std::string m_date;
    std::function<CScriptedAnswer(const std::string&)> m_responder;
    std::map<std::string, std::deque<CScriptedAnswer>> m_scripts;
    std::vector<CRecordedRequest> m_requests;
    std::string m_proxyUser, m_proxyPass;
    uint32_t m_readChunk = 8191;
    bool m_block = false;
    bool m_hold = false;
    CEvent m_released;
    int m_blocked = 0;
    std::set<HttpHandle> m_hanging;
    int m_badCloses = 0;
    int m_usesAfterClose = 0;
    std::function<void()> m_afterStatus;
};
