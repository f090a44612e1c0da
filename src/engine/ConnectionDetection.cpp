// CZimbler::InternetConnected: forced, dial-up with an address, or the system's connected state.
#include "diagnostics/Debug.h"
#include "engine/Zimbler.h"

int CZimbler::InternetConnected() {
    static const char* kModule = "CZimbler::InternetConnected";
    if (GetSettings().forceConnection) {
        Debug().Log(1, kModule, "Force Connection Enabled");
        return 1;
    }
    // The system's answer is kept for the status report (a forced one is not the system's).
    const auto NoteConnection = [this](int connected) {
        m_connected = connected ? 1 : 0;
        m_connectionWanted = 0;
        return connected;
    };

    {
        // The status queries must look at the enumeration just made, not another thread's.
        CLockGuard hold(m_connectionWatcher.GetLock());
        if (m_connectionWatcher.ConnectionsAvailable()) {
            const int connected = m_connectionWatcher.IsConnected();
            Debug().Log(1, kModule, "Modem is installed - Connection is %s",
                        connected ? "On" : "Off");
            if (connected) {
                return NoteConnection(connected);
            }
        }
    }

    uint32_t flags = 0;
    const int result = m_platform.connection ? m_platform.connection->GetConnectedState(flags) : 0;
    Debug().Log(1, kModule, "dwType is %d", int(flags));
    static const struct {
        uint32_t flag;
        const char* line;
    } kFlagLines[] = {
        {0x01, "Connection via Modem"},        {0x02, "Connection via LAN"},
        {0x04, "Connection via Proxy Server"}, {0x20, "Connection is offline"},
        {0x40, "Connection is configured"},
    };
    for (const auto& flagLine : kFlagLines) {
        if (flags & flagLine.flag) {
            Debug().Log(1, kModule, "%s", flagLine.line);
        }
    }
    if (!result) {
        Debug().Log(1, kModule, "No Internet Connection Available");
    }
    return NoteConnection(result);
}
