// The test player host's view of the threads the plug-in module starts, to hold DllCanUnloadNow
// against them.
#pragma once

#include <windows.h>

// Makes the module's own calls of _beginthreadex go through the host, which keeps a handle of
// every thread started from then on. False when the module does not import it.
bool WatchModuleThreads(HMODULE module);
// How many of those threads have not ended yet.
int ModuleThreadsRunning();

// Asks DllCanUnloadNow over and over on a thread of its own, from Start to End. Whenever it
// answers S_OK, every thread of the module must end within moments (a thread past its last
// line of module code only exits): one still running then is an answer given too early.
class CUnloadWatch {
  public:
    bool Start();
    // Stops asking; prints the figures. True when no S_OK came too early and at least one
    // S_FALSE came while a thread of the module ran (else the watch proved nothing).
    bool End();

  private:
    static DWORD WINAPI Run(void* watch);
    HANDLE m_thread = nullptr;
    volatile LONG m_stop = 0;
    long m_asked = 0;
    long m_heldWhileRunning = 0;
    long m_unloadableAnswers = 0;
    long m_tooEarly = 0;
};
