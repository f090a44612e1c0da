// The submission address a handshake answer names: any text, split into the host and path every
// later submission is sent to.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/ProtocolEngine.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CProtocolFixture fixture;
    static CProtocolEngine engine(fixture.Platform());
    {
        CLockGuard hold(engine.m_protocolLock);
        engine.m_submitHost = "post.example.org";
        engine.m_submitPath = "/protocol_1.1";
    }
    engine.SetSubmitURL(std::string(reinterpret_cast<const char*>(data), size));

    // Either the old address stays, or the new one can go on a request line as it is.
    CLockGuard hold(engine.m_protocolLock);
    const std::string& host = engine.m_submitHost;
    const std::string& path = engine.m_submitPath;
    Require(!host.empty() && host.size() <= 1023 && path.size() <= 1023);
    Require(!HasControlCharacter(host) && !HasControlCharacter(path));
    return 0;
}
