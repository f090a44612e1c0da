// RequestParams and CRequest: what one request thread carries, and how the engine tracks it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/HttpClient.h"
#include "core/Submission.h"
#include "core/Threading.h"

class CZimbler;

// The kinds of request, with the numbers the log shows.
enum RequestType { Handshake = 100, Submission = 200, CacheSubmission = 300 };

// Copied at spawn time, so later changes of the engine's host or path do not affect a request.
struct RequestParams {
    CZimbler* engine = nullptr;
    std::string host;
    std::string path;
    int secure = 0;
    int port = kHttpPort;
    std::string data;
    RequestType type = Handshake;
    CSubmission record;
    int requestId = 0;
};

// One request thread as the engine tracks it (under the engine's m_requestLock): the engine
// never goes away while the thread runs, and shutdown closes the open handles of the exchange,
// which makes a call pending on them fail at once.
struct CRequest {
    RequestParams params;
    CThread thread;
    // The handles of the exchange still open.
    CHttpHandles handles;
    // Set while the thread is in a call of the HTTP client with them: only then does an abort
    // close them, which makes the call fail at once. Otherwise the thread closes them itself, so
    // no handle is closed that it may still hand to the client (a value the client gave out
    // again would read another request's answer).
    int inCall = 0;
    // Set by shutdown or the time limit: no further call is made with the handles, and no new
    // one may be kept.
    int aborted = 0;
    // The clock's tick count when the request was spawned, for its time limit.
    uint32_t startTick = 0;
    // Set by the thread as the last thing it does.
    std::atomic<int> finished{0};
};
