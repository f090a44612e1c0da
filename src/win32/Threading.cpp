// The threading seam on _beginthreadex, critical sections and events.
#include "core/Threading.h"

#include <process.h>
#include <windows.h>

#include <type_traits>

#include "win32/WinCalls.h"

namespace {

struct StartBlock {
    ThreadProc proc;
    void* argument;
    HMODULE module;
};

volatile LONG g_liveThreads = 0;

unsigned __stdcall ThreadTrampoline(void* block) {
    StartBlock start = *static_cast<StartBlock*>(block);
    delete static_cast<StartBlock*>(block);
    unsigned result = start.proc(start.argument);
    InterlockedDecrement(&g_liveThreads);
    // The thread holds its own reference to the module that holds this code, so the module stays
    // mapped until the thread is gone even when it is released the moment the count reaches 0.
    FreeLibraryAndExitThread(start.module, result);
    return result;
}

// _beginthreadex calls its procedure as __stdcall; a cdecl one, cast to fit, would leave the
// argument on the stack at every return in the 32-bit build. Passed uncast, the compiler checks it.
static_assert(std::is_same<decltype(&ThreadTrampoline), unsigned(__stdcall*)(void*)>::value,
              "thread procedure of _beginthreadex");

}  // namespace

CLock::CLock() : m_impl(new CRITICAL_SECTION) {
    InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(m_impl));
}

CLock::~CLock() {
    DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(m_impl));
    delete static_cast<CRITICAL_SECTION*>(m_impl);
}

void CLock::Enter() {
    EnterCriticalSection(static_cast<CRITICAL_SECTION*>(m_impl));
}
void CLock::Leave() {
    LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(m_impl));
}

CEvent::CEvent() : m_impl(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

CEvent::~CEvent() {
    if (m_impl) {
        CloseHandle(m_impl);
    }
}

void CEvent::Set() {
    SetEvent(m_impl);
}
void CEvent::Reset() {
    ResetEvent(m_impl);
}

bool CEvent::Wait(uint32_t milliseconds) {
    return WaitForSingleObject(m_impl, milliseconds) == WAIT_OBJECT_0;
}

CThread::CThread() : m_impl(nullptr) {}

CThread::~CThread() {
    if (m_impl) {
        CloseHandle(m_impl);
    }
}

bool CThread::Start(ThreadProc proc, void* argument) {
    if (m_impl) {
        CloseHandle(m_impl);
        m_impl = nullptr;
    }
    HMODULE module = nullptr;
    if (!g_winCalls.GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                       reinterpret_cast<LPCSTR>(&ThreadTrampoline), &module)) {
        return false;
    }
    auto* block = new StartBlock{proc, argument, module};
    InterlockedIncrement(&g_liveThreads);
    uintptr_t handle = g_winCalls._beginthreadex(nullptr, 0, ThreadTrampoline, block, 0, nullptr);
    if (handle == 0) {
        InterlockedDecrement(&g_liveThreads);
        delete block;
        FreeLibrary(module);
        return false;
    }
    m_impl = reinterpret_cast<void*>(handle);
    return true;
}

bool CThread::Join(uint32_t milliseconds) {
    if (!m_impl) {
        return true;
    }
    return WaitForSingleObject(m_impl, milliseconds) == WAIT_OBJECT_0;
}

int LiveThreadCount() {
    return InterlockedCompareExchange(&g_liveThreads, 0, 0);
}

bool CThread::IsRunning() {
    return m_impl && WaitForSingleObject(m_impl, 0) == WAIT_TIMEOUT;
}
