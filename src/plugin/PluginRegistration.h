// The plug-in's registration: the class key and the player's UIPlugins entry, written and removed
// as code.
#pragma once

#include <windows.h>

// Writes the keys for `module`, replacing the force-remove keys whole: the first failure's
// HRESULT, S_OK when every key and value was written.
HRESULT RegisterPlugin(HMODULE module);
// Removes the class key and the UIPlugins entry with everything below them; the keys above them
// stay.
void UnregisterPlugin();
