// The threading seam on the C++ standard library, for the native builds.
#include "core/Threading.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "native/ThreadStartHook.h"

namespace {

// A manual-reset event: once Set, it stays signalled and releases every waiter until Reset clears
// it.
struct EventState {
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
};

// Counts threads whose proc has not yet returned.
std::atomic<int> g_liveThreads{0};
// Atomic, so a test may swap the hook while other threads call Start.
std::atomic<ThreadStartHook> g_startHook{nullptr};

// Shared with the running thread, so a detached thread never touches freed memory.
struct ThreadState {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

struct ThreadImpl {
    std::thread thread;
    std::shared_ptr<ThreadState> state;
};

}  // namespace

// Recursive: the owning thread may Enter again and must Leave as many times.
CLock::CLock() : m_impl(new std::recursive_mutex) {}
CLock::~CLock() {
    delete static_cast<std::recursive_mutex*>(m_impl);
}
void CLock::Enter() {
    static_cast<std::recursive_mutex*>(m_impl)->lock();
}
void CLock::Leave() {
    static_cast<std::recursive_mutex*>(m_impl)->unlock();
}

CEvent::CEvent() : m_impl(new EventState) {}
CEvent::~CEvent() {
    delete static_cast<EventState*>(m_impl);
}

void CEvent::Set() {
    auto* event = static_cast<EventState*>(m_impl);
    std::lock_guard<std::mutex> hold(event->mutex);
    event->signalled = true;
    event->changed.notify_all();
}

void CEvent::Reset() {
    auto* event = static_cast<EventState*>(m_impl);
    std::lock_guard<std::mutex> hold(event->mutex);
    event->signalled = false;
}

bool CEvent::Wait(uint32_t milliseconds) {
    auto* event = static_cast<EventState*>(m_impl);
    std::unique_lock<std::mutex> hold(event->mutex);
    // The predicate is checked before waiting, so a signalled event returns true at once, 0 ms
    // only polls, and spurious wakeups are waited out; false means the time ran out unsignalled.
    return event->changed.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                   [event] { return event->signalled; });
}

CThread::CThread() : m_impl(new ThreadImpl) {}

CThread::~CThread() {
    auto* impl = static_cast<ThreadImpl*>(m_impl);
    if (impl->thread.joinable()) {
        // A running thread is detached, not waited for; its lambda keeps the shared state alive.
        impl->thread.detach();
    }
    delete impl;
}

bool CThread::Start(ThreadProc proc, void* argument) {
    const ThreadStartHook hook = g_startHook.load();
    if (hook && !hook()) {
        return false;
    }
    auto* impl = static_cast<ThreadImpl*>(m_impl);
    // Starting again detaches any earlier thread, which runs on unwatched.
    if (impl->thread.joinable()) {
        impl->thread.detach();
    }
    auto state = std::make_shared<ThreadState>();
    // Counted before creation, so LiveThreadCount includes the thread from its first instruction;
    // the catch undoes this when std::thread throws.
    ++g_liveThreads;
    try {
        impl->thread = std::thread([proc, argument, state] {
            proc(argument);
            // Decremented before done is set, so once Join returns true the count no longer
            // includes this thread.
            --g_liveThreads;
            std::lock_guard<std::mutex> hold(state->mutex);
            state->done = true;
            state->ended.notify_all();
        });
    } catch (...) {
        --g_liveThreads;
        return false;
    }
    // Set only after a successful start: Join and IsRunning rely on a joinable thread having
    // state.
    impl->state = state;
    return true;
}

bool CThread::Join(uint32_t milliseconds) {
    auto* impl = static_cast<ThreadImpl*>(m_impl);
    if (!impl->thread.joinable()) {
        return true;
    }
    {
        std::unique_lock<std::mutex> hold(impl->state->mutex);
        // On timeout the thread stays joinable and a later Join may try again; once done is set,
        // join waits only for the lambda's last steps.
        if (!impl->state->ended.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                         [&] { return impl->state->done; })) {
            return false;
        }
    }
    impl->thread.join();
    return true;
}

void SetThreadStartHook(ThreadStartHook hook) {
    g_startHook = hook;
}

int LiveThreadCount() {
    return g_liveThreads.load();
}

bool CThread::IsRunning() {
    auto* impl = static_cast<ThreadImpl*>(m_impl);
    // A thread never started, or already joined, reports not running.
    if (!impl->thread.joinable()) {
        return false;
    }
    std::lock_guard<std::mutex> hold(impl->state->mutex);
    return !impl->state->done;
}
