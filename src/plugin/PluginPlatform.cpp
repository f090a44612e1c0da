// The seams every plug-in object of the process is built with.
#include "plugin/PluginPlatform.h"

#include "plugin/Win32Platform.h"
#include "ui/Harkvale.h"

const CPlatform& PluginPlatform() {
    // Built on first use and kept until the module goes; the adapters hold no state.
    static CWin32Platform adapters;
    // The one configuration dialog of the process, whichever engine opens it.
    static const CPlatform platform = adapters.Seams(&Harkvale());
    return platform;
}
