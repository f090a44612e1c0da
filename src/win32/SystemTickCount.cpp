// The millisecond tick count of Windows.
#include <windows.h>

#include "core/Clock.h"

uint32_t SystemTickCount() {
    return GetTickCount();
}
