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
    const EdgeOutcome outcome = CatchAll(kSendThreadModule, [&] {
        Debug().Log(1, kSendThreadModule, "Started new thread");
        status = engine.SendRequest(params, response);
        answered = true;
        engine.ActOnAnswer(params, response, status);
    });
    if (outcome != EdgeOutcome::Completed) {
        engine.SettleThrownRequest(*request, answered, response, status);
    }
    EndRequest(*request);
    return 0;
}

int CZimbler::SendRequest(const RequestParams& params, std::string& response) {
    if (params.type == Handshake) {
        Debug().Log(1, kSendThreadModule, "ReqID %d, Performing Handshake", params.requestId);
        return GetURL(params.host, params.path, params.data, response, params.requestId,
                      params.port, params.secure);
    }
    Debug().Log(1, kSendThreadModule, "ReqID %d, Posting Data", params.requestId);
    return PostURL(params.host, params.path, params.data, response, params.requestId, params.port,
                   params.secure);
}

void CZimbler::ActOnAnswer(const RequestParams& params, const std::string& response, int status) {
    // Taken, the old server's answer would send the session's plays to its address.
    if (params.type == Handshake && DropOvertakenHandshake(params)) {
        Debug().Log(5, "CZimbler::ThreadCallback",
                    "ReqID %d, The server changed while the handshake was under way - its "
                    "answer is not taken",
                    params.requestId);
        return;
    }
    ThreadCallback(params.type, response, params.record, params.requestId, status);
}

void CZimbler::SettleThrownRequest(CRequest& request, bool answered, const std::string& response,
                                   int status) {
    // Inside the edge: nothing thrown here may end the player. The answer may have cached the
    // play before the throw (CacheSong keeps one copy); a play the service accepted leaves the
    // cache, where it was written ahead. A play whose acceptance cannot be told stays cached: at
    // worst it goes once more.
    CatchAll(kSendThreadModule, [&] {
        if (!IsAcceptedPlay(request.params, answered, response, status)) {
            AbandonRequest(request.params.type, request.params.record);
        } else {
            m_cache->EndInFlight(request.params.record, true);
        }
    });
    // Whatever threw above, a play still held apart joins the cached plays, for the next batch.
    if (request.params.type == Submission) {
        CatchAll(kSendThreadModule, [&] { m_cache->EndInFlight(request.params.record, false); });
    }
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
            if (item >= 0 && item < m_cache->GetCount()) {
                name = m_cache->GetAt(item).GetDisplayName();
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
        if (type == Submission) {
            // Written ahead of its request: only now may it leave the cache file. A crash before
            // sends it once more, and the service skips an exact duplicate.
            m_cache->EndInFlight(record, true);
        }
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
            m_cache->RemoveSent(sent);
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
    std::vector<int> overdue;
    const uint32_t now = Clock().TickCount();
    // Declared before the lock: the handles are closed once it is free.
    std::vector<CHttpHandles> toClose;
    {
        CLockGuard hold(m_requestLock);
        for (auto& request : m_requests) {
            // A request past its exchange (waiting for the upgrade question) has no handles.
            if (!request->finished && !request->aborted &&
                now - request->startTick >= kRequestLimitMilliseconds &&
                TakeHandles(*request, toClose)) {
                overdue.push_back(request->params.requestId);
            }
        }
    }
    for (int requestId : overdue) {
        Debug().Log(9, "CZimbler::AbortOverdueRequests",
                    "ReqID %d, No whole answer within two minutes - request ended", requestId);
    }
}

bool CZimbler::TakeHandles(CRequest& request, std::vector<CHttpHandles>& toClose) {
    const bool open = !request.aborted && !request.handles.Empty();
    request.aborted = 1;
    if (request.inCall) {
        toClose.push_back(std::move(request.handles));
    }
    return open;
}

void CZimbler::AbortRequests() {
    // Declared before the lock: closing the handles of a call in progress makes it fail at once;
    // the threads then keep their plays or batches and end.
    std::vector<CHttpHandles> toClose;
    {
        CLockGuard hold(m_requestLock);
        m_requestsStopped = 1;
        // A single play waiting for its answer was written into the cache file before its
        // request left: the player's process may end now without losing it.
        for (auto& request : m_requests) {
            TakeHandles(*request, toClose);
        }
    }
}
