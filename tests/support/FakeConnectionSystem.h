// A connection system set by hand: dial-up entries and their states, connected-state flags, host.
#pragma once

#include <atomic>
#include <cstring>
#include <vector>

#include "core/ConnectionSystem.h"
#include "support/Faults.h"

// Each override counts itself in calls and, when Fails reports its name, returns that call's
// failure value in place of the state set by hand.
class CFakeConnectionSystem : public IConnectionSystem, public CFaultable {
  public:
    // Its length sets how many entries an enumeration lists.
    std::vector<uint32_t> dialUpStates;  // one per listed connection
    int connected = 1;
    uint32_t flags = 0x02;  // LAN
    int hostNameResult = 0;
    HostLookup lookup = HostLookup::Found;
    uint8_t address[4] = {192, 168, 1, 20};
    std::atomic<int> enumerations{0};
    std::atomic<int> calls{0};
    // Every enumeration answers 603 and asks for no bytes at all.
    bool tooSmallForNothing = false;

    uint32_t EnumConnections(RasConnEntry* entries, uint32_t& size, uint32_t& count) override {
        ++calls;
        ++enumerations;
        if (Fails("connection.EnumConnections")) {
            return 6;  // ERROR_INVALID_HANDLE
        }
        // For example, two states need 2 * sizeof(RasConnEntry) bytes.
        const uint32_t needed = uint32_t(dialUpStates.size() * sizeof(RasConnEntry));
        // The first entry's dwSize is checked before the buffer size, so a caller must set it even
        // on a call that only asks for the size.
        if (entries[0].dwSize != sizeof(RasConnEntry)) {
            return 632;  // ERROR_INVALID_SIZE
        }
        // Here the reported size stays 0, where the normal path raises it to the bytes needed.
        if (tooSmallForNothing) {
            size = 0;
            return kRasErrorBufferTooSmall;
        }
        if (size < needed) {
            size = needed;
            return kRasErrorBufferTooSmall;
        }
        for (size_t i = 0; i < dialUpStates.size(); ++i) {
            // Handles count from 1, so none is null; GetConnectStatus subtracts 1 to get the index
            // back.
            entries[i].hrasconn = reinterpret_cast<void*>(i + 1);
        }
        count = uint32_t(dialUpStates.size());
        return 0;
    }
    uint32_t GetConnectStatus(void* connection, RasConnStatusBlock& status) override {
        ++calls;
        if (Fails("connection.GetConnectStatus")) {
            return 6;
        }
        // A null handle wraps to the largest size_t and fails the range check below.
        const size_t index = reinterpret_cast<size_t>(connection) - 1;
        if (status.dwSize != sizeof(RasConnStatusBlock) || index >= dialUpStates.size()) {
            return 6;  // ERROR_INVALID_HANDLE
        }
        status.rasconnstate = dialUpStates[index];
        return 0;
    }
    int GetConnectedState(uint32_t& out) override {
        ++calls;
        // The flags are written even when the call fails and reports 0.
        out = flags;
        return Fails("connection.GetConnectedState") ? 0 : connected;
    }
    int GetHostName(char* buffer, int size) override {
        ++calls;
        if (Fails("connection.GetHostName")) {
            return -1;
        }
        // The name is written whatever hostNameResult reports.
        std::strncpy(buffer, "listener-pc", size_t(size));
        return hostNameResult;
    }
    HostLookup FirstHostAddress(const char*, uint8_t out[4]) override {
        ++calls;
        if (Fails("connection.FirstHostAddress")) {
            return HostLookup::Failed;
        }
        // The address is copied whatever lookup reports.
        std::memcpy(out, address, 4);
        return lookup;
    }
};
