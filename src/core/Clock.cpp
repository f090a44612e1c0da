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

CSystemClock g_systemClock;
std::atomic<IClock*> g_clock{&g_systemClock};

}  // namespace

IClock& Clock() {
    return *g_clock.load();
}

void SetClock(IClock* clock) {
    g_clock.store(clock ? clock : &g_systemClock);
}
