// CZimbler's request threads: spawning and tracking them, and handling the service's answers.
#include <cstdlib>

#include "core/Clock.h"
#include "core/Dates.h"
#include "diagnostics/CatchAll.h"
#include "diagnostics/Debug.h"
#include "engine/Zimbler.h"
#include "protocol/Answer.h"
#include "protocol/Text.h"

namespace {

const uint32_t kJoinMilliseconds = 10000;
// A whole request, from connecting to the last byte of the answer: a service that trickles its
// answer must not hold the handshake's or the batch's in-flight flag for good.
const uint32_t kRequestLimitMilliseconds = 120000;
// SendThread's steps log under its name.
const char kSendThreadModule[] = "CZimbler::SendThread";

// A single play the service accepted; read again only on the rare paths of SendThread that
// must not act on the answer twice.
bool IsAcceptedPlay(const RequestParams& params, bool answered, const std::string& response,
                    int status) {
    return answered && params.type == Submission && IsAcceptedAnswer(response, status);
}

}  // namespace

// A request that will not be made must not leave its in-flight flag set, nor lose its play.
void CZimbler::AbandonRequest(RequestType type, const CSubmission& record) {
    if (type == Submission) {
        CacheSong(record);
        return;
    }
    ClearInFlight(type);
}

void CZimbler::SpawnThread(std::string data, RequestType type, CSubmission record) {
    // From its start the thread owns the request; whatever goes wrong before must neither leave
    // an in-flight flag set nor lose the play.
    bool settled = false;
    const EdgeOutcome outcome = CatchAll(
        "CZimbler::SpawnThread", [&] { StartRequest(std::move(data), type, record, settled); });
    if (outcome != EdgeOutcome::Completed && !settled) {
        CatchAll("CZimbler::SpawnThread", [&] { AbandonRequest(type, record); });
    }
}

void CZimbler::StartRequest(std::string data, RequestType type, const CSubmission& record,
                            bool& settled) {
    auto request = std::make_unique<CRequest>();
    request->params.engine = this;
    request->params.data = std::move(data);
    request->params.type = type;
    request->params.record = record;
    request->startTick = Clock().TickCount();
    AddressRequest(request->params);
    const int requestId = request->params.requestId;
    Debug().Log(1, "CZimbler::SpawnThread", "ReqID %d, Spawning new thread. Submission is %s",
                requestId, record.GetDisplayName().c_str());

    std::list<std::unique_ptr<CRequest>> ended;
    bool started = false, stopped = false;
    {
        CLockGuard hold(m_requestLock);
        for (auto it = m_requests.begin(); it != m_requests.end();) {
            auto current = it++;
            if ((*current)->finished) {
                ended.splice(ended.end(), m_requests, current);
            }
        }
        stopped = m_requestsStopped != 0;
        if (!stopped) {
            m_requests.push_back(std::move(request));
            started = m_requests.back()->thread.Start(SendThread, m_requests.back().get());
            settled = started;
            if (!started) {
                m_requests.pop_back();
            }
        }
    }
    for (auto& done : ended) {
        // Its thread has set `finished` as its last step, so this wait is short.
        done->thread.Join(kJoinMilliseconds);
    }
    if (stopped) {
        Debug().Log(5, "CZimbler::SpawnThread", "ReqID %d, Stopping - request not made", requestId);
        settled = true;
        AbandonRequest(type, record);
    } else if (!started) {
        LogRequestError("CZimbler::SpawnThread", "beginthreadex", requestId);
        settled = true;
        AbandonRequest(type, record);
    }
}

unsigned CZimbler::SendThread(void* argument) {
    auto* request = static_cast<CRequest*>(argument);
    const RequestParams& params = request->params;
    CZimbler& engine = *params.engine;
    std::string response;
    int status = 0;
    bool answered = false;
    bool kept = false;
    const EdgeOutcome outcome = CatchAll(kSendThreadModule, [&] {
        Debug().Log(1, kSendThreadModule, "Started new thread");
        status = engine.SendRequest(params, response);
        answered = true;
        kept = engine.TakeAnswer(*request);
        engine.ActOnAnswer(params, response, status);
    });
    if (outcome != EdgeOutcome::Completed) {
        engine.SettleThrownRequest(*request, answered, kept, response, status);
    }
    if (kept && IsAcceptedPlay(params, answered, response, status)) {
        engine.UncacheAcceptedPlay(params.record);
    }
    EndRequest(*request);
    return 0;
}

int CZimbler::SendRequest(const RequestParams& params, std::string& response) {
    if (params.type == Handshake) {
        Debug().Log(1, kSendThreadModule, "ReqID %d, Performing Handshake", params.requestId);
        return GetURL(params.host, params.path, params.data, response, params.requestId);
    }
    Debug().Log(1, kSendThreadModule, "ReqID %d, Posting Data", params.requestId);
    return PostURL(params.host, params.path, params.data, response, params.requestId);
}

void CZimbler::ActOnAnswer(const RequestParams& params, const std::string& response, int status) {
    // Taken, the old server's answer would send the session's plays to its address.
    if (params.type == Handshake && DropOvertakenHandshake(params.host)) {
        Debug().Log(5, "CZimbler::ThreadCallback",
                    "ReqID %d, The server changed while the handshake was under way - its "
                    "answer is not taken",
                    params.requestId);
        return;
    }
    ThreadCallback(params.type, response, params.record, params.requestId, status);
}

void CZimbler::SettleThrownRequest(CRequest& request, bool answered, bool& kept,
                                   const std::string& response, int status) {
    // The answer may have cached the play before the throw (CacheSong keeps one copy); a play
    // the service accepted is not cached.
    CatchAll(kSendThreadModule, [&] {
        if (!answered) {
            kept = TakeAnswer(request);
        }
        if (!kept && !IsAcceptedPlay(request.params, answered, response, status)) {
            AbandonRequest(request.params.type, request.params.record);
        }
    });
}

void CZimbler::UncacheAcceptedPlay(const CSubmission& record) {
    CatchAll(kSendThreadModule, [&] { m_cache.RemoveSent(std::vector<CSubmission>{record}); });
}

void CZimbler::EndRequest(CRequest& request) {
    CZimbler& engine = *request.params.engine;
    // The last touch of the request: after this the engine may reap it. When the engine's
    // owner has let it go, the last request thread to end deletes it, after taking its own entry
    // out of the list so that the engine's destructor does not wait for this very thread.
    std::unique_ptr<CRequest> self;
    CZimbler::EngineDeleter deleter = nullptr;
    {
        CLockGuard hold(engine.m_requestLock);
        request.finished = 1;
        if (engine.m_deleteWhenIdle && !engine.RequestsRunning()) {
            deleter = engine.m_deleteWhenIdle;
            engine.m_deleteWhenIdle = nullptr;
            for (auto it = engine.m_requests.begin(); it != engine.m_requests.end(); ++it) {
                if (it->get() == &request) {
                    self = std::move(*it);
                    engine.m_requests.erase(it);
                    break;
                }
            }
        }
    }
    if (deleter) {
        deleter(&engine);
    }
}

void CZimbler::ThreadCallback(RequestType type, std::string response, CSubmission record,
                              int requestId, int status) {
    static const char* kModule = "CZimbler::ThreadCallback";
    // The answer is cut as in the lines below: a long one would push the status code out of the
    // log's line.
    Debug().Log(5, kModule, "ReqID %d, Submission is '%s', Response is %s, Status Code %d",
                requestId, record.GetDisplayName().c_str(), response.substr(0, 100).c_str(),
                status);

    if (type != Handshake && status != 200) {
        Debug().Log(9, kModule,
                    "Req Id %d, Dodgy Reponse (%d) received from Server. Handshaking again...(%s)",
                    requestId, status, response.substr(0, 100).c_str());
        ResetHandshake();
        CheckServerStatus(status);
        if (type == Submission) {
            Debug().Log(9, kModule, "ReqID %d, Normal submission failed. Caching for later.",
                        requestId);
            CacheSong(record);
        } else {
            ClearInFlight(type);
        }
        return;
    }

    std::vector<std::string> lines;
    if (!ParseReponse(response, lines)) {
        Debug().Log(9, kModule, "ReqID %d, Last response from the server was unreadable (%s)",
                    requestId, response.substr(0, 100).c_str());
        NoteResponse("UNREADABLE");
        ResetHandshake();
        if (type == Submission) {
            CacheSong(record);
        } else if (type == CacheSubmission) {
            EndCacheSend();
        } else {
            EndHandshake();
        }
        return;
    }

    if (type == Handshake) {
        HandleHandshakeAnswer(requestId, lines, response);
        EndHandshake();
        return;
    }

    HandleSubmissionAnswer(type, lines, record, requestId);
}

void CZimbler::HandleSubmissionAnswer(RequestType type, const std::vector<std::string>& lines,
                                      const CSubmission& record, int requestId) {
    static const char* kModule = "CZimbler::ThreadCallback";
    std::string line = lines[0];
    NoteResponse(lines[0]);
    if (Contains(line, "FAILED")) {
        line = TextAfter(line, 6);
        if (line.size() > 1) {
            Debug().Log(9, kModule, "ReqID %d, %s", requestId, line.c_str());
        }
    }
    if (Contains(line, "ERROR")) {
        line = TrimWhiteSpace(TextAfter(line, 6));
        if (line.size() > 1) {
            const int item = std::atoi(line.c_str());
            std::string name;
            if (item >= 0 && item < m_cache.GetCount()) {
                name = m_cache.GetAt(item).GetDisplayName();
            }
            Debug().Log(9, kModule, "ReqID %d, ERROR for item %d (%s) - Response was %s", requestId,
                        item, name.c_str(), lines[0].c_str());
        }
    }
    // A session the service no longer knows (it forgets them after a while) needs a new
    // handshake, as a wrong password does; the play is kept either way.
    const bool badSession = Contains(line, "BADSESSION");
    if (badSession || Contains(line, "BADAUTH")) {
        ResetHandshake();
        line = TextAfter(line, badSession ? 10 : 7);
        if (line.size() > 1) {
            Debug().Log(9, kModule, "ReqID %d, %s", requestId, lines[0].c_str());
        }
    }
    const bool accepted = IsAccepted(lines);
    if (accepted) {
        if (record.IsValid(1)) {
            Debug().Log(5, kModule, "ReqID %d, Submission of '%s' accepted OK @ %s", requestId,
                        record.GetDisplayName().c_str(), record.GetPlayedAt().c_str());
            NoteAccepted();
        } else {
            Debug().Log(5, kModule, "ReqID %d, Submission of cache file accepted OK", requestId);
        }
    } else if (type == Submission) {
        Debug().Log(9, kModule, "ReqID %d, Normal submission failed. Caching for later.",
                    requestId);
        CacheSong(record);
    }
    if (lines.size() >= 2) {
        if (!lines[1].empty() && lines[1].compare(0, 8, "INTERVAL") == 0) {
            SetInterval(TextAfter(lines[1], 8));
            Debug().Log(5, kModule, "ReqID %d, New Interval is %d", requestId,
                        Snapshot().submitInterval);
        } else {
            Debug().Log(9, kModule, "ReqID %d, Interval is corrupted", requestId);
        }
    }
    if (type == CacheSubmission) {
        std::vector<CSubmission> sent;
        {
            CLockGuard hold(m_protocolLock);
            sent = m_cacheBatch;
        }
        if (accepted) {
            // One step under the cache's lock, one file write: a crash cannot leave half a batch
            // that the service already has.
            m_cache.RemoveSent(sent);
            NoteBatchAccepted(sent);
        } else if (Contains(lines[0], "FAILED")) {
            NoteBatchRefused(sent, TrimWhiteSpace(TextAfter(lines[0], 6)), requestId);
        }
        EndCacheSend();
    }
}

bool CZimbler::RequestsRunning() {
    CLockGuard hold(m_requestLock);
    for (auto& request : m_requests) {
        if (!request->finished) {
            return true;
        }
    }
    return false;
}

void CZimbler::DeleteWhenRequestsEnd(EngineDeleter deleter) {
    {
        CLockGuard hold(m_requestLock);
        if (RequestsRunning()) {
            m_deleteWhenIdle = deleter;
            return;
        }
    }
    deleter(this);
}

void CZimbler::StopRequests() {
    AbortRequests();
    // Nothing adds to the list any more, so it can be walked without the lock while the threads
    // end (they take the lock to find their handles).
    for (auto& request : m_requests) {
        if (!request->thread.Join(kJoinMilliseconds)) {
            // Only the upgrade question waits without bound for the user; the engine must stay
            // alive until it is answered.
            Debug().Log(8, "CZimbler::StopRequests", "ReqID %d, Waiting for the request to end",
                        request->params.requestId);
            while (!request->thread.Join(kJoinMilliseconds)) {
            }
        }
    }
    std::list<std::unique_ptr<CRequest>> ended;
    {
        CLockGuard hold(m_requestLock);
        ended.swap(m_requests);
    }
}

void CZimbler::AbortOverdueRequests() {
    std::vector<HttpHandle> toClose;
    std::vector<int> overdue;
    const uint32_t now = Clock().TickCount();
    {
        CLockGuard hold(m_requestLock);
        for (auto& request : m_requests) {
            // A request past its exchange (waiting for the upgrade question) has no handles.
            const size_t before = toClose.size();
            if (!request->finished && !request->aborted &&
                now - request->startTick >= kRequestLimitMilliseconds) {
                TakeHandles(*request, toClose);
            }
            if (toClose.size() > before) {
                overdue.push_back(request->params.requestId);
            }
        }
    }
    for (int requestId : overdue) {
        Debug().Log(9, "CZimbler::AbortOverdueRequests",
                    "ReqID %d, No whole answer within two minutes - request ended", requestId);
    }
    for (HttpHandle handle : toClose) {
        m_platform.http->CloseHandle(handle);
    }
}

void CZimbler::TakeHandles(CRequest& request, std::vector<HttpHandle>& toClose) {
    request.aborted = 1;
    for (int i = 2; i >= 0; --i) {
        if (request.handles[i]) {
            toClose.push_back(request.handles[i]);
            request.handles[i] = nullptr;
        }
    }
}

bool CZimbler::TakeAnswer(CRequest& request) {
    CLockGuard hold(m_requestLock);
    request.answered = 1;
    return request.kept != 0;
}

void CZimbler::AbortRequests() {
    std::vector<HttpHandle> toClose;
    {
        CLockGuard hold(m_requestLock);
        m_requestsStopped = 1;
        for (auto& request : m_requests) {
            // The player's process may end before the thread hears anything: a play still
            // waiting for its answer goes into the cache now, a disk write that never waits for
            // the network. Under the lock, so the thread learns of it before it handles its play.
            if (request->params.type == Submission && !request->answered && !request->kept &&
                !request->finished) {
                request->kept = 1;
                CatchAll("CZimbler::AbortRequests", [&] { CacheSong(request->params.record); });
            }
            TakeHandles(*request, toClose);
        }
    }
    // Closing the handles makes the calls pending on them fail at once; the threads then cache
    // their play or keep their batch and end.
    for (HttpHandle handle : toClose) {
        if (m_platform.http) {
            m_platform.http->CloseHandle(handle);
        }
    }
}
