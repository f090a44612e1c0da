// The test player host's view of the threads the plug-in module starts.
#include "ModuleThreads.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "HostChecks.h"
#include "ModuleImports.h"

namespace {

using ThreadProcedure = unsigned(__stdcall*)(void*);
using BeginThreadFunction = uintptr_t(__cdecl*)(void*, unsigned, ThreadProcedure, void*, unsigned,
                                                unsigned*);

// The module's real _beginthreadex, set once by WatchModuleThreads; while it is null no thread is
// recorded and ModuleThreadsRunning gives 0.
BeginThreadFunction g_beginThread = nullptr;
// Guards g_threads between module threads that start threads and the watch or script threads that
// read the list.
CRITICAL_SECTION g_threadsLock;
// Copies that are never closed, so each stays waitable after the module closes its own handle;
// ended threads stay listed and RunningThreads filters them out.
std::vector<HANDLE> g_threads;

// The module keeps (and closes) the handle it gets; the host keeps a copy of its own.
uintptr_t __cdecl CountingBeginThread(void* security, unsigned stackSize, ThreadProcedure procedure,
                                      void* argument, unsigned flags, unsigned* id) {
    // The call passes through unchanged, and the module gets back the same handle it would have
    // had.
    const uintptr_t handle = g_beginThread(security, stackSize, procedure, argument, flags, id);
    HANDLE copy = nullptr;
    // A zero handle means the thread did not start; a SYNCHRONIZE copy is enough to wait on.
    if (handle && DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle),
                                  GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0)) {
        EnterCriticalSection(&g_threadsLock);
        g_threads.push_back(copy);
        LeaveCriticalSection(&g_threadsLock);
    }
    return handle;
}

std::vector<HANDLE> RunningThreads() {
    std::vector<HANDLE> running;
    EnterCriticalSection(&g_threadsLock);
    for (HANDLE thread : g_threads) {
        // A zero-time wait that times out means the thread has not ended yet.
        if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
            running.push_back(thread);
        }
    }
    LeaveCriticalSection(&g_threadsLock);
    return running;
}

}  // namespace

bool WatchModuleThreads(HMODULE module) {
    // A second call returns false, so the lock is initialized once and the import replaced once.
    if (g_beginThread) {
        return false;
    }
    // The lock is ready before the import is replaced, so the first CountingBeginThread can use
    // it.
    InitializeCriticalSection(&g_threadsLock);
    g_beginThread = reinterpret_cast<BeginThreadFunction>(ReplaceModuleImport(
        module, "msvcrt.dll", "_beginthreadex", reinterpret_cast<void*>(&CountingBeginThread)));
    return g_beginThread != nullptr;
}

int ModuleThreadsRunning() {
    return g_beginThread ? static_cast<int>(RunningThreads().size()) : 0;
}

bool CUnloadWatch::Start() {
    // The thread uses this object until End joins it, so it must outlive that.
    m_thread = CreateThread(nullptr, 0, &CUnloadWatch::Run, this, 0, nullptr);
    return m_thread != nullptr;
}

DWORD WINAPI CUnloadWatch::Run(void* argument) {
    auto* watch = static_cast<CUnloadWatch*>(argument);
    // End sets m_stop; the counters are written only here and read by End after the join.
    while (!InterlockedCompareExchange(&watch->m_stop, 0, 0)) {
        // The threads running before the question: one that starts meanwhile cannot make an
        // S_OK wrong, one that ends meanwhile is waited for below.
        const std::vector<HANDLE> before = RunningThreads();
        const HRESULT answer = PluginCanUnloadNow();
        ++watch->m_asked;
        if (answer == S_OK) {
            ++watch->m_unloadableAnswers;
            // After an S_OK, every thread running before the question gets up to 2000 ms to end;
            // one still running then counts as too early.
            if (!before.empty() && WaitForMultipleObjects(DWORD(before.size()), before.data(), TRUE,
                                                          2000) == WAIT_TIMEOUT) {
                ++watch->m_tooEarly;
            }
        } else if (!before.empty()) {
            ++watch->m_heldWhileRunning;
        }
        Sleep(1);
    }
    return 0;
}

bool CUnloadWatch::End() {
    if (!m_thread) {
        return false;
    }
    InterlockedExchange(&m_stop, 1);
    // Joining first makes the printed figures final.
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    m_thread = nullptr;
    printf(
        "  DllCanUnloadNow asked %ld times: S_FALSE %ld times while a module thread ran, "
        "S_OK %ld times, %ld of them while a module thread still ran\n",
        m_asked, m_heldWhileRunning, m_unloadableAnswers, m_tooEarly);
    // With 40 S_FALSE answers while a thread ran and 0 too early, End returns true; with no such
    // S_FALSE it returns false, since nothing was proved.
    return m_tooEarly == 0 && m_heldWhileRunning > 0;
}
