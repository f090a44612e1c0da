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
    // The handles of the exchange still open: Internet handle, connection, request.
    HttpHandle handles[3] = {nullptr, nullptr, nullptr};
    // Set by shutdown or the time limit: the handles were closed for the thread, and no new
    // one may be kept.
    int aborted = 0;
    // The clock's tick count when the request was spawned, for its time limit.
    uint32_t startTick = 0;
    // A single play's fate, under m_requestLock: `answered` once the thread has its answer and
    // handles the play itself; `kept` when the final release wrote the unanswered play into the
    // cache, where it stays unless the service accepts it after all.
    int answered = 0;
    int kept = 0;
    // Set by the thread as the last thing it does.
    std::atomic<int> finished{0};
};
