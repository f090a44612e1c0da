// The connection seam on RasEnumConnectionsA, RasGetConnectStatusA, InternetGetConnectedState,
// gethostname and gethostbyname. The socket library is not started here: the host process
// does that, and without it the host look-up simply fails.
#include "win32/Win32ConnectionSystem.h"

// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <ras.h>
#include <wininet.h>

#include <cstddef>
#include <cstring>

#include "win32/WinCalls.h"

// The entry and status blocks are handed to RAS as they are: their layouts are the ones RAS
// accepts from programs built for Windows NT 4 (the size field says which), that is the system's
// own up to its last NT 4 field, padded as RAS packs it.
#define ZIMBLER_SAME_FIELD(ours, system, field)                         \
    static_assert(offsetof(ours, field) == offsetof(system, field) &&   \
                      sizeof(static_cast<ours*>(nullptr)->field) ==     \
                          sizeof(static_cast<system*>(nullptr)->field), \
                  #system "::" #field)
ZIMBLER_SAME_FIELD(RasConnEntry, RASCONNA, dwSize);
ZIMBLER_SAME_FIELD(RasConnEntry, RASCONNA, hrasconn);
ZIMBLER_SAME_FIELD(RasConnEntry, RASCONNA, szEntryName);
ZIMBLER_SAME_FIELD(RasConnEntry, RASCONNA, szDeviceType);
ZIMBLER_SAME_FIELD(RasConnEntry, RASCONNA, szDeviceName);
static_assert(sizeof(RasConnEntry) == (offsetof(RASCONNA, szDeviceName) +
                                       sizeof(static_cast<RASCONNA*>(nullptr)->szDeviceName) + 3) /
                                          4 * 4,
              "RASCONNA of Windows NT 4");
ZIMBLER_SAME_FIELD(RasConnStatusBlock, RASCONNSTATUSA, dwSize);
ZIMBLER_SAME_FIELD(RasConnStatusBlock, RASCONNSTATUSA, rasconnstate);
ZIMBLER_SAME_FIELD(RasConnStatusBlock, RASCONNSTATUSA, dwError);
ZIMBLER_SAME_FIELD(RasConnStatusBlock, RASCONNSTATUSA, szDeviceType);
ZIMBLER_SAME_FIELD(RasConnStatusBlock, RASCONNSTATUSA, szDeviceName);
static_assert(sizeof(RasConnStatusBlock) ==
                  (offsetof(RASCONNSTATUSA, szDeviceName) +
                   sizeof(static_cast<RASCONNSTATUSA*>(nullptr)->szDeviceName) + 3) /
                      4 * 4,
              "RASCONNSTATUSA of Windows NT 4");
#undef ZIMBLER_SAME_FIELD

uint32_t CWin32ConnectionSystem::EnumConnections(RasConnEntry* entries, uint32_t& size,
                                                 uint32_t& count) {
    DWORD bytes = size;
    DWORD connections = 0;
    DWORD result =
        g_winCalls.RasEnumConnectionsA(reinterpret_cast<RASCONNA*>(entries), &bytes, &connections);
    size = bytes;
    count = connections;
    return result;
}

uint32_t CWin32ConnectionSystem::GetConnectStatus(void* connection, RasConnStatusBlock& status) {
    return g_winCalls.RasGetConnectStatusA(static_cast<HRASCONN>(connection),
                                           reinterpret_cast<RASCONNSTATUSA*>(&status));
}

int CWin32ConnectionSystem::GetConnectedState(uint32_t& flags) {
    DWORD state = 0;
    BOOL connected = g_winCalls.InternetGetConnectedState(&state, 0);
    flags = state;
    return connected;
}

int CWin32ConnectionSystem::GetHostName(char* buffer, int size) {
    return g_winCalls.gethostname(buffer, size);
}

HostLookup CWin32ConnectionSystem::FirstHostAddress(const char* hostName, uint8_t address[4]) {
    hostent* host = g_winCalls.gethostbyname(hostName);
    if (!host) {
        return HostLookup::Failed;
    }
    if (host->h_addrtype != AF_INET || !host->h_addr_list || !host->h_addr_list[0]) {
        return HostLookup::NoAddress;
    }
    std::memcpy(address, host->h_addr_list[0], 4);
    return HostLookup::Found;
}
