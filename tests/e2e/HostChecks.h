// The test player host's checks of the server and its helpers around the loaded plug-in module.
#pragma once

#include <windows.h>

// The configuration dialog's window in this process, or null; `count` receives how many there are.
HWND ConfigDialogWindow(int* count = nullptr);
// DllCanUnloadNow of the loaded plug-in module; E_FAIL when the module is not loaded.
HRESULT PluginCanUnloadNow();
// The exports' and the class factory's answers, checked on the module at `path`: 0 when all held.
int CheckServer(const char* path);
// Stores an account (user name and protected password digest) in the plug-in's settings as the
// configuration dialog does, through the engine and the real adapters: 0 on success.
// The proxy is set (with its authentication) only when `proxyServer` is given.
int StoreAccount(const char* user, const char* password, const char* proxyServer = nullptr,
                 int proxyPort = 0, const char* proxyUser = nullptr,
                 const char* proxyPassword = nullptr);
// Prints each key at `paths` (a root's full name, a backslash, the subkey) with its values and
// subkeys, or as missing, in lines "KEY|VALUE|SUBKEY|MISSING<tab>..." in the build's registry
// view, so one process reads all a scenario checks. Returns 0.
int DumpRegistry(int count, char** paths);
// Adds the DER certificate at `path` to the machine's trusted root authorities of this Wine
// prefix: 0 on success.
int TrustRoot(const char* path);
