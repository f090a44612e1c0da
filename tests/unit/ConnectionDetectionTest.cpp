// Connection detection: forced, dial-up with an address (buffer growth), the connected state.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "protocol/WatchConnection.h"
#include "support/CapturedLog.h"
#include "support/ProtocolEngine.h"
#include "support/ZimblerProbe.h"

// Checks how CProtocolEngine decides whether it is online, using the fake connection system that
// CProtocolFixture provides. A table runs InternetConnected through CZimblerProbe for each case
// and compares its result and, in order, its log lines. The other cases use CWatchConnection
// directly on a CFakeConnectionSystem. They check that a forced connection asks the system nothing
// and that the enumeration buffer grows after a 603 status and shrinks back for the next
// enumeration. They also check that TestIP writes a dotted address or reports failure.
TEST_CASE("InternetConnected asks dial-up first, then the system's connected state") {
    // clang-format off
    const struct {
        const char* name;
        // The status each listed dial-up entry reports, in order. Entries of 0x2000 take the path
        // that logs "Testing IP", and 5 logs "No dialup connection found"; an empty list logs 0
        // connections.
        std::vector<uint32_t> dialUp;
        int connected;
        // Logged in decimal as "dwType is N", so 0x20 | 0x40 appears as 96. In these rows 0x02
        // leads to LAN, 0x01 to Modem and 0x04 to Proxy Server.
        uint32_t flags;
        HostLookup lookup;
        uint8_t address0;
        int result;
        std::vector<std::string> lines;  // the log lines of InternetConnected, in order
    } cases[] = {
        {"LAN only",                                 {},          1, 0x02,        HostLookup::Found,     192, 1,
         {"There are 0 connections available", "dwType is 2", "Connection via LAN"}},
        {"offline",                                  {},          0, 0x20 | 0x40, HostLookup::Found,     192, 0,
         {"There are 0 connections available", "dwType is 96", "Connection is offline", "Connection is configured", "No Internet Connection Available"}},
        {"dial-up connected with an address",        {0x2000},    0, 0,           HostLookup::Found,     192, 1,
         {"There are 1 connections available", "RasGetConnectStatus returned 8192", "Testing IP for conn 0", "Hostname is listener-pc", "IP is 192.168.1.20", "Modem is installed - Connection is On"}},
        {"dial-up listed but not connected",         {5},         1, 0x01,        HostLookup::Found,     192, 1,
         {"There are 1 connections available", "RasGetConnectStatus returned 5", "No dialup connection found", "Modem is installed - Connection is Off", "dwType is 1", "Connection via Modem"}},
        {"second of two connected, address 0.0.0.0", {5, 0x2000}, 0, 0x04,        HostLookup::Found,     0,   0,
         {"RasEnumConnections status 603", "RasEnumConnections2 status 0", "There are 2 connections available", "RasGetConnectStatus returned 5", "RasGetConnectStatus returned 8192",
          "Testing IP for conn 1", "Hostname is listener-pc", "Modem is installed - Connection is Off", "dwType is 4", "Connection via Proxy Server", "No Internet Connection Available"}},
        {"host has no address",                      {0x2000},    1, 0x02,        HostLookup::NoAddress, 192, 1,
         {"gethostbyname address is invalid", "Modem is installed - Connection is Off"}},
        {"host lookup fails",                        {0x2000},    1, 0x02,        HostLookup::Failed,    192, 1,
         {"gethostbyname failed", "Modem is installed - Connection is Off"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        CAPTURE(std::string(c.name));
        // A fresh fixture for every row, so one row's fake states and call count cannot leak into
        // the next.
        CProtocolFixture fixture;
        fixture.connection.dialUpStates = c.dialUp;
        fixture.connection.connected = c.connected;
        fixture.connection.flags = c.flags;
        fixture.connection.lookup = c.lookup;
        fixture.connection.address[0] = c.address0;
        fixture.connection.address[1] = c.address0 ? 168 : 0;
        fixture.connection.address[2] = c.address0 ? 1 : 0;
        fixture.connection.address[3] = c.address0 ? 20 : 0;
        // Created before the call so every line InternetConnected writes is captured.
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        CHECK(CZimblerProbe::InternetConnected(engine) == c.result);

        // The expected lines appear in this order among the log's messages.
        std::vector<std::string> messages;
        for (const std::string& line : log.Lines()) {
            // Keeps what follows the first double tab, which is the message after the module
            // column.
            messages.push_back(line.substr(line.find("\t\t") + 2));
        }
        // at is never reset, so each expected line must be found after the one before it. A match
        // does not move at forward, so two equal expected lines in a row would both match one
        // message. Once a line is missing, at reaches the end and every later check fails too.
        size_t at = 0;
        for (const std::string& expected : c.lines) {
            CAPTURE(expected);
            while (at < messages.size() && messages[at] != expected) {
                ++at;
            }
            CHECK(at < messages.size());
        }
    }
}

TEST_CASE("forced connection asks the system nothing") {
    CProtocolFixture fixture;
    CProtocolEngine engine(fixture.Platform());
    // Force the connection while the fake system says offline. A result of 1 can then only come
    // from the setting.
    EditSettings(engine, [&](ZimblerSettings& s) { s.forceConnection = 1; });
    fixture.connection.connected = 0;
    CHECK(CZimblerProbe::InternetConnected(engine) == 1);
    // No call reached the fake system at all.
    CHECK(fixture.connection.calls == 0);
}

TEST_CASE("the entry buffer grows for two connections and the grown buffer is used again") {
    CFakeConnectionSystem system;
    system.dialUpStates = {5, 5};
    CWatchConnection watcher(&system);
    CHECK(watcher.ConnectionsAvailable() == 1);
    CHECK(system.enumerations == 2);  // 603, then the grown buffer
    // The second call pays for the same two enumerations because the grown buffer is not kept for
    // it.
    CHECK(watcher.ConnectionsAvailable() == 1);
    CHECK(system.enumerations == 4);  // each enumeration starts with one entry's size
    // Neither listed entry has the 0x2000 state, so nothing counts as connected.
    CHECK(watcher.IsConnected() == 0);
    system.dialUpStates.clear();
    CHECK(watcher.ConnectionsAvailable() == 0);
    CHECK(watcher.IsConnected() == 0);
}

TEST_CASE("a 603 that asks for no bytes keeps one entry for the next enumeration") {
    CFakeConnectionSystem system;
    // Makes the fake answer 603 while asking for zero bytes. The watcher must not shrink its
    // buffer below one entry on such an answer.
    system.tooSmallForNothing = true;
    CWatchConnection watcher(&system);
    for (int round = 0; round < 3; ++round) {
        CHECK(watcher.ConnectionsAvailable() == 0);
    }
    // Three rounds of two enumerations each: the first enumeration fails with 603, then one more
    // attempt follows.
    CHECK(system.enumerations == 6);
    system.tooSmallForNothing = false;
    // With a normal answer again, the one-entry buffer left by the rounds above finds the single
    // connection.
    system.dialUpStates = {5};
    CHECK(watcher.ConnectionsAvailable() == 1);
}

TEST_CASE("TestIP writes the first address in dotted form") {
    CFakeConnectionSystem system;
    CWatchConnection watcher(&system);
    // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, plus its terminator.
    char address[16] = {};
    // A null buffer is refused with 0 instead of being written to.
    CHECK(watcher.TestIP(nullptr) == 0);
    CHECK(watcher.TestIP(address) == 1);
    CHECK(std::string(address) == "192.168.1.20");
    // A failing host name lookup makes TestIP return 0.
    system.hostNameResult = -1;
    CHECK(watcher.TestIP(address) == 0);
}
