// The connection seam: dial-up connections (RAS), the connected state (WinInet) and the local
// host's name and address (Winsock).
#pragma once

#include <cstdint>

// RAS declares its blocks with 4-byte packing: in the 64-bit build the handle follows dwSize
// at offset 4, not 8. (The Windows adapter checks these layouts against the system's header.)
#pragma pack(push, 4)

// One entry of RasEnumConnectionsA in the layout without the fields added in Windows 2000
// (RASCONNA of Windows NT 4): 412 bytes in the 32-bit build, 416 in the 64-bit one.
struct RasConnEntry {
    uint32_t dwSize;
    void* hrasconn;
    char szEntryName[257];
    char szDeviceType[17];
    char szDeviceName[129];
};
static_assert(sizeof(RasConnEntry) == (sizeof(void*) == 4 ? 412 : 416), "RASCONNA layout");

// RASCONNSTATUSA, 160 bytes.
struct RasConnStatusBlock {
    uint32_t dwSize;
    uint32_t rasconnstate;
    uint32_t dwError;
    char szDeviceType[17];
    char szDeviceName[129];
};
static_assert(sizeof(RasConnStatusBlock) == 160, "RASCONNSTATUSA layout");

#pragma pack(pop)

constexpr uint32_t kRasErrorBufferTooSmall = 603;  // ERROR_BUFFER_TOO_SMALL
constexpr uint32_t kRasConnected = 0x2000;         // RASCS_Connected

// The result of looking up the local host's address.
enum class HostLookup { Failed, NoAddress, Found };

class IConnectionSystem {
  public:
    virtual ~IConnectionSystem() = default;

    // RasEnumConnectionsA over `entries` (`size` bytes, the first entry's dwSize set by the
    // caller): 0, or 603 with the needed size in `size`; `count` is the number of connections.
    virtual uint32_t EnumConnections(RasConnEntry* entries, uint32_t& size, uint32_t& count) = 0;
    // RasGetConnectStatusA for a connection's handle into `status` (dwSize set by the caller).
    virtual uint32_t GetConnectStatus(void* connection, RasConnStatusBlock& status) = 0;
    // InternetGetConnectedState(flags, 0): nonzero when connected.
    virtual int GetConnectedState(uint32_t& flags) = 0;
    // gethostname into `buffer` of `size` bytes: 0 on success.
    virtual int GetHostName(char* buffer, int size) = 0;
    // gethostbyname of `hostName`, then the first IPv4 address of its list (network order).
    virtual HostLookup FirstHostAddress(const char* hostName, uint8_t address[4]) = 0;
};
