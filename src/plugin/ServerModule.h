// The in-process server's module state: the instance handle and the module lock count.
#pragma once

#include <windows.h>

// The module's own instance handle, recorded at process attach.
HMODULE ServerModuleInstance();
// The module lock count: one per live plug-in object, one while a client holds the cached class
// factory, one per outstanding LockServer(TRUE).
void LockServerModule();
void UnlockServerModule();
LONG ServerModuleLockCount();
