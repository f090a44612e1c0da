// CWatchConnection: finds an active dial-up connection and checks the computer's IP address.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ConnectionSystem.h"
#include "core/Threading.h"

// Called from the tick thread and from the player's thread (status report); every operation
// takes the watcher's own lock, and a caller that needs an enumeration and the status queries
// over it to agree holds GetLock() around both.
class CWatchConnection {
  public:
    // `system` may be null: then no dial-up connection is ever found.
    explicit CWatchConnection(IConnectionSystem* system = nullptr);
    virtual ~CWatchConnection() = default;
    CWatchConnection(const CWatchConnection&) = delete;
    CWatchConnection& operator=(const CWatchConnection&) = delete;

    // Refreshes the list of dial-up connections; 1 when there is at least one.
    int ConnectionsAvailable();
    // 1 when a listed connection is connected and the computer has a usable IP address.
    int IsConnected();
    // Writes the first IPv4 address of this computer into `buffer` (at least 16 characters).
    int TestIP(char* buffer);

    CLock& GetLock() { return m_lock; }

  private:
    CLock m_lock;
    IConnectionSystem* m_system;
    uint32_t m_connectionCount = 0;
    std::vector<RasConnEntry> m_connections;
    RasConnStatusBlock m_connectionStatus = {};
};
