// The edges where the player, Windows or a thread's start calls our code: no C++ exception may
// cross them, since it would end the player's process.
#pragma once

#include <exception>
#include <new>

// How the code behind an edge ended.
enum class EdgeOutcome { Completed, OutOfMemory, Failed };

// Logs an exception that reached an edge, at level 9 under `module`; a log that cannot take the
// line is left alone.
void LogEscapedException(const char* module, const char* what) noexcept;

// Runs `body`; whatever it throws ends here, logged once. The outcome lets a COM method answer
// E_OUTOFMEMORY or E_UNEXPECTED, and a thread put the engine's state right.
template <typename Body>
EdgeOutcome CatchAll(const char* module, Body&& body) noexcept {
    try {
        body();
        return EdgeOutcome::Completed;
    } catch (const std::bad_alloc&) {
        LogEscapedException(module, "out of memory");
        return EdgeOutcome::OutOfMemory;
    } catch (const std::exception& e) {
        LogEscapedException(module, e.what());
    } catch (...) {
        LogEscapedException(module, "unknown exception");
    }
    return EdgeOutcome::Failed;
}
