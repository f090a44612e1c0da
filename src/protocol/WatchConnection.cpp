// CWatchConnection: dial-up enumeration with buffer growth, connection state and address test.
#include "protocol/WatchConnection.h"

#include <cstdio>
#include <new>

#include "diagnostics/Debug.h"

// One entry from the start, so the first enumeration always has a buffer to fill.
CWatchConnection::CWatchConnection(IConnectionSystem* system) : m_system(system), m_connections(1) {
    m_connectionStatus.dwSize = sizeof(RasConnStatusBlock);
}

int CWatchConnection::ConnectionsAvailable() {
    static const char* kModule = "CWatchConnection::ConnectionsAvailable";
    CLockGuard hold(m_lock);
    if (!m_system) {
        m_connectionCount = 0;
        return 0;
    }
    // The first call offers room for one entry; on kRasErrorBufferTooSmall size holds the bytes
    // needed, and the buffer grows to that many whole entries.
    uint32_t size = sizeof(RasConnEntry);
    m_connections[0].dwSize = sizeof(RasConnEntry);
    uint32_t count = 0;
    uint32_t result = m_system->EnumConnections(m_connections.data(), size, count);
    Debug().Log(1, kModule, "RasEnumConnections status %d", int(result));
    if (result == kRasErrorBufferTooSmall) {
        try {
            // A 603 that asks for 0 bytes must not take away the entry the next call fills in.
            const size_t entries = (size + sizeof(RasConnEntry) - 1) / sizeof(RasConnEntry);
            m_connections.resize(entries > 0 ? entries : 1);
        } catch (const std::bad_alloc&) {
            Debug().Log(1, kModule, "realloc failed");
            // When allocation fails, the old buffer and m_connectionCount stay as they were.
            return 0;
        }
        size = uint32_t(m_connections.size() * sizeof(RasConnEntry));
        count = 0;
        result = m_system->EnumConnections(m_connections.data(), size, count);
        Debug().Log(1, kModule, "RasEnumConnections2 status %d", int(result));
    }
    // Never trust a count beyond the entries the buffer holds.
    m_connectionCount = count < m_connections.size() ? count : uint32_t(m_connections.size());
    Debug().Log(1, kModule, "There are %d connections available", int(count));
    return m_connectionCount > 0 ? 1 : 0;
}

int CWatchConnection::IsConnected() {
    static const char* kModule = "CWatchConnection::IsConnected";
    CLockGuard hold(m_lock);
    // With no system or no listed connection the loop does not run and the result is 0; only the
    // first connection found connected is tested.
    for (uint32_t i = 0; m_system && i < m_connectionCount; ++i) {
        // A failed query must not leave the previous connection's state behind.
        m_connectionStatus.rasconnstate = 0;
        m_system->GetConnectStatus(m_connections[i].hrasconn, m_connectionStatus);
        Debug().Log(1, kModule, "RasGetConnectStatus returned %d",
                    int(m_connectionStatus.rasconnstate));
        if (m_connectionStatus.rasconnstate == kRasConnected) {
            Debug().Log(1, kModule, "Testing IP for conn %d", int(i));
            char address[16];
            // The address text is dropped; only TestIP's verdict is returned.
            return TestIP(address);
        }
    }
    Debug().Log(1, kModule, "No dialup connection found");
    return 0;
}

int CWatchConnection::TestIP(char* buffer) {
    static const char* kModule = "CWatchConnection::TestIP";
    CLockGuard hold(m_lock);
    if (!buffer || !m_system) {
        return 0;
    }
    char hostName[100] = {};
    if (m_system->GetHostName(hostName, sizeof(hostName)) != 0) {
        Debug().Log(1, kModule, "gethostname failed");
        return 0;
    }
    // The name is terminated in any case before it is logged and looked up.
    hostName[sizeof(hostName) - 1] = 0;
    Debug().Log(1, kModule, "Hostname is %s", hostName);
    uint8_t address[4] = {};
    // Each lookup outcome is handled; only Found goes on to the address check.
    switch (m_system->FirstHostAddress(hostName, address)) {
        case HostLookup::Failed:
            Debug().Log(1, kModule, "gethostbyname failed");
            return 0;
        case HostLookup::NoAddress:
            Debug().Log(1, kModule, "gethostbyname address is invalid");
            return 0;
        case HostLookup::Found:
            break;
    }
    if ((address[0] | address[1] | address[2] | address[3]) == 0) {
        return 0;
    }
    std::snprintf(buffer, 16, "%i.%i.%i.%i", address[0], address[1], address[2], address[3]);
    Debug().Log(1, kModule, "IP is %s", buffer);
    return 1;
}
