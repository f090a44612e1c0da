// A clock that tests set by hand: no test sleeps through a tick.
#pragma once

#include <atomic>

#include "core/Clock.h"

class CManualClock : public IClock {
  public:
    explicit CManualClock(std::time_t now = 1086114605 /* 2004-06-01 18:30:05 UTC */)
        : m_now(now) {}

    std::time_t Now() override { return m_now.load(); }
    uint32_t TickCount() override { return m_tick.load(); }
    // Pacing moves time on instead of waiting.
    void Pause(CEvent&, uint32_t milliseconds) override { Advance(milliseconds); }

    void SetNow(std::time_t now) { m_now = now; }
    void SetTick(uint32_t tick) { m_tick = tick; }
    void Advance(uint32_t milliseconds) {
        m_tick += milliseconds;
        m_pendingMs += milliseconds;
        while (m_pendingMs >= 1000) {
            m_pendingMs -= 1000;
            ++m_now;
        }
    }

  private:
    std::atomic<std::time_t> m_now;
    std::atomic<uint32_t> m_tick{0};
    std::atomic<uint32_t> m_pendingMs{0};
};

// Installs a manual clock for the life of a test.
class CScopedClock {
  public:
    explicit CScopedClock(IClock& clock) { SetClock(&clock); }
    ~CScopedClock() { SetClock(nullptr); }
};
