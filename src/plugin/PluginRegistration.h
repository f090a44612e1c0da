// The plug-in's registration: the class key and the player's UIPlugins entry, written and removed
// as code.
#pragma once

#include <windows.h>

// Writes the keys for `module`, replacing the force-remove keys whole: the first failure's
// HRESULT, S_OK when every key and value was written.
HRESULT RegisterPlugin(HMODULE module);
// Deletes a key with everything below it: SHDeleteKeyW, or a test's stand-in.
using KeyRemover = DWORD(WINAPI*)(HKEY root, const wchar_t* path);
// Removes the class key and the UIPlugins entry with everything below them; the keys above them
// stay. S_OK when both are gone (or were never there), else the first failure's HRESULT; the
// other key is removed all the same.
HRESULT UnregisterPlugin(KeyRemover remove);
