// The millisecond tick count on the standard library's steady clock.
#include <chrono>

#include "core/Clock.h"

uint32_t SystemTickCount() {
    auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count());
}
