// Threads, re-entrant locks and manual-reset events: the core's only contact with platform
// threading.
#pragma once

#include <cstdint>

// A re-entrant lock (a critical section on Windows).
class CLock {
  public:
    CLock();
    ~CLock();
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    void Enter();
    void Leave();

  private:
    void* m_impl;
};

class CLockGuard {
  public:
    explicit CLockGuard(CLock& lock) : m_lock(lock) { m_lock.Enter(); }
    ~CLockGuard() { m_lock.Leave(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

  private:
    CLock& m_lock;
};

// A manual-reset event, created not signalled.
class CEvent {
  public:
    CEvent();
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    // Waits at most `milliseconds`; true when the event is signalled.
    bool Wait(uint32_t milliseconds);

  private:
    void* m_impl;
};

using ThreadProc = unsigned (*)(void* argument);

// Threads started through CThread whose procedure has not returned yet, across the whole process.
// The plug-in's module must not be unloaded while this is above 0.
int LiveThreadCount();

// One thread of the process. Destroying a CThread whose thread still runs lets the thread go on
// (its handle is closed), so owners that must not be outlived join first.
class CThread {
  public:
    CThread();
    ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts `proc(argument)` with the default stack size; false when no thread could be made.
    bool Start(ThreadProc proc, void* argument);
    // Waits at most `milliseconds` for the thread to end; true when it has ended or never started.
    bool Join(uint32_t milliseconds);
    bool IsRunning();

  private:
    void* m_impl;
};
