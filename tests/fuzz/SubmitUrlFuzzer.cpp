// The submission address a handshake answer names: any text, split into the host and path every
// later submission is sent to.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/ProtocolEngine.h"
#include "support/ZimblerProbe.h"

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
    CZimblerProbe::EditLocked(engine, [](ProtocolState& state) {
        state.submitHost = "post.example.org";
        state.submitPath = "/protocol_1.1";
    });
    CZimblerProbe::SetSubmitURL(engine, std::string(reinterpret_cast<const char*>(data), size));

    // Either the old address stays, or the new one can go on a request line as it is.
    const ProtocolState state = engine.Snapshot();
    const std::string& host = state.submitHost;
    const std::string& path = state.submitPath;
    Require(!host.empty() && host.size() <= 1023 && path.size() <= 1023);
    Require(!HasControlCharacter(host) && !HasControlCharacter(path));
    return 0;
}
