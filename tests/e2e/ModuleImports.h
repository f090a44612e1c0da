// The test player host's hold on what the plug-in module calls outside itself: an import of the
// module is pointed at a function of the host.
#pragma once

#include <windows.h>

// Points the module's import of `function` from `library` (named as the module names it, any
// case) at `replacement`. Returns what the import pointed at before, or nullptr when the module
// does not import it that way.
void* ReplaceModuleImport(HMODULE module, const char* library, const char* function,
                          void* replacement);

// Makes the module's one-second waits (the tick thread waits ten of them per tick) last
// `milliseconds`, so a scenario whose subject is not the tick's length runs that much faster.
// Every other wait of the module keeps its length. False when the module does not import
// WaitForSingleObject.
bool PaceModuleSeconds(HMODULE module, DWORD milliseconds);
// How many of the module's one-second waits were shortened so far.
long PacedSeconds();
