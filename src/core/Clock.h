// The clock seam: wall time, the millisecond tick count and the tick thread's pacing.
#pragma once

#include <cstdint>
#include <ctime>

class CEvent;

class IClock {
  public:
    virtual ~IClock() = default;
    // Seconds since 1 January 1970 UTC, as the standard library's clock gives them.
    virtual std::time_t Now() = 0;
    // Milliseconds since the system started; wraps after about 49.7 days.
    virtual uint32_t TickCount() = 0;
    // One wait of the tick thread: returns when `wake` is signalled or `milliseconds` have passed.
    virtual void Pause(CEvent& wake, uint32_t milliseconds) = 0;
};

// The process-wide clock: the system's unless a test installed another.
IClock& Clock();
// Installs `clock` for the whole process; nullptr puts the system clock back.
void SetClock(IClock* clock);

// The system's millisecond tick count (platform part of the system clock).
uint32_t SystemTickCount();
