// A small DLL built from the core, so the imports audit sees what the core pulls in.
#include <windows.h>

#include "core/Clock.h"
#include "core/Threading.h"

namespace {

unsigned Nothing(void*) {
    return 0;
}

}  // namespace

extern "C" __declspec(dllexport) int AuditProbe() {
    CLock lock;
    CLockGuard hold(lock);
    CThread thread;
    thread.Start(Nothing, nullptr);
    return thread.Join(1000) && Clock().TickCount() != 0;
}
