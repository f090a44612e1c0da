// COM methods and exports: CatchAll with the answer COM expects for what was caught.
#pragma once

#include <windows.h>

#include "diagnostics/CatchAll.h"

// Runs `body`, which returns an HRESULT; a thrown exception becomes E_OUTOFMEMORY (memory ran
// out) or E_UNEXPECTED (anything else), logged once.
template <typename Body>
HRESULT ComEdge(const char* module, Body&& body) noexcept {
    HRESULT hr = E_UNEXPECTED;
    switch (CatchAll(module, [&] { hr = body(); })) {
        case EdgeOutcome::Completed:
            return hr;
        case EdgeOutcome::OutOfMemory:
            return E_OUTOFMEMORY;
        default:
            return E_UNEXPECTED;
    }
}
