// CWin32ConnectionSystem: the connection seam on RAS, WinInet's connected state and Winsock.
#pragma once

#include "core/ConnectionSystem.h"

class CWin32ConnectionSystem : public IConnectionSystem {
  public:
    uint32_t EnumConnections(RasConnEntry* entries, uint32_t& size, uint32_t& count) override;
    uint32_t GetConnectStatus(void* connection, RasConnStatusBlock& status) override;
    int GetConnectedState(uint32_t& flags) override;
    int GetHostName(char* buffer, int size) override;
    HostLookup FirstHostAddress(const char* hostName, uint8_t address[4]) override;
};
