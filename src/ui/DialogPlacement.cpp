// Placement of the dialogs: centred over their owner and kept inside the work area.
#include "ui/DialogPlacement.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

HINSTANCE DialogModule() {
    return reinterpret_cast<HINSTANCE>(&__ImageBase);
}

void CentreDialog(HWND dialog) {
    HWND owner = GetWindow(dialog, GW_OWNER);
    bool overOwner = owner && IsWindowVisible(owner) && !IsIconic(owner);

    MONITORINFO monitor = {};
    monitor.cbSize = sizeof(monitor);
    RECT work;
    if (GetMonitorInfoA(MonitorFromWindow(overOwner ? owner : dialog, MONITOR_DEFAULTTONEAREST),
                        &monitor))
        work = monitor.rcWork;
    else
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);

    RECT centre = work;
    if (overOwner)
        GetWindowRect(owner, &centre);
    RECT own;
    GetWindowRect(dialog, &own);
    int width = own.right - own.left;
    int height = own.bottom - own.top;
    int x = centre.left + (centre.right - centre.left - width) / 2;
    int y = centre.top + (centre.bottom - centre.top - height) / 2;

    // Inside the work area; a dialog larger than the area keeps its top left corner visible.
    if (x + width > work.right)
        x = work.right - width;
    if (x < work.left)
        x = work.left;
    if (y + height > work.bottom)
        y = work.bottom - height;
    if (y < work.top)
        y = work.top;
    SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
