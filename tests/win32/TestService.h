// Where the test service listens: with_service.py gives each test run a loopback address of its
// own (port 80 for the service, 3128 for the proxy), so runs side by side never meet.
#pragma once

#include <cstdlib>
#include <string>

inline std::string TestServiceAddress() {
    const char* address = std::getenv("ZIMBLER_SERVICE_ADDRESS");
    return address && *address ? address : "127.0.0.1";
}

inline std::string TestProxy() {
    return TestServiceAddress() + ":3128";
}
