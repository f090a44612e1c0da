// Placement of the dialogs: centred over their owner and kept inside the work area.
#pragma once

#include <windows.h>

// Centres `dialog` over its owner, or over the work area when the owner is missing, hidden or
// minimised, then moves it as little as needed to keep it inside the work area.
void CentreDialog(HWND dialog);

// The module the dialog templates live in: the one this code is linked into.
HINSTANCE DialogModule();
