// The system clock and the process-wide clock selection.
#include "core/Clock.h"

#include <atomic>

#include "core/Threading.h"

namespace {

class CSystemClock : public IClock {
  public:
    std::time_t Now() override { return std::time(nullptr); }
    uint32_t TickCount() override { return SystemTickCount(); }
    void Pause(CEvent& wake, uint32_t milliseconds) override { wake.Wait(milliseconds); }
};

// Made on first use, not when the module loads; null while the system's clock is in use.
IClock& SystemClock() {
    static CSystemClock clock;
    return clock;
}
std::atomic<IClock*> g_clock{nullptr};

}  // namespace

IClock& Clock() {
    IClock* clock = g_clock.load();
    return clock ? *clock : SystemClock();
}

void SetClock(IClock* clock) {
    g_clock.store(clock);
}
