// Logging an exception that reached an edge.
#include "diagnostics/CatchAll.h"

#include "diagnostics/Debug.h"

void LogEscapedException(const char* module, const char* what) noexcept {
    try {
        Debug().Log(9, module, "Exception occurred - %s", what);
    } catch (...) {
        // Nothing is left to tell it to.
    }
}
