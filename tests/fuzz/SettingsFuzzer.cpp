// The settings as found in the registry: every value the engine reads, of any type and size
// (an older version, another program or the user may have written them). Loaded, saved and
// loaded again, they must come back the same, with the secrets never stored in the clear.
// The input is a list of values: a name's number, a type, a 16-bit size and that many bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "diagnostics/Debug.h"
#include "fuzz/MemoryFileSystem.h"
#include "support/FakeRegistry.h"
#include "support/ProtocolEngine.h"
#include "support/ZimblerProbe.h"

namespace {

const char kKey[] = "Software\\Harkvale\\WMP Plugin\\";
const char* const kNames[] = {"username",     "password",      "pluginenabled",     "useproxy",
                              "proxyserver",  "proxyport",     "useproxyauth",      "proxyuser",
                              "proxypass",    "dircount",      "dirincludeexclude", "dir0",
                              "dir1",         "dir2",          "includedircount",   "includedir0",
                              "includedir1",  "includedir2",   "showupgradeinfo",   "logsubs",
                              "forcecache",   "debugoverride", "forceconnection",   "allowcache",
                              "usekeepalive", "allowhttp",     "submithost"};

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct CSettingsRun {
    CProtocolFixture fixture;
    CFakeRegistry registry;
    CFakeCredentials credentials;
    CPlatform Platform() {
        CPlatform platform = fixture.Platform();
        platform.registry = &registry;
        platform.credentials = &credentials;
        return platform;
    }
};

bool SameDirectories(const std::vector<DirEntry>& a, const std::vector<DirEntry>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].exclude != b[i].exclude || std::strcmp(a[i].path, b[i].path) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CMemoryFileSystem files;
    static CInstalledFileSystem installed(files);
    Debug().Close();  // its file is about to go
    files.files.clear();

    CSettingsRun first;
    first.registry.m_keys[kKey];
    for (size_t at = 0; at + 4 <= size;) {
        const char* name = kNames[data[at] % (sizeof(kNames) / sizeof(kNames[0]))];
        const uint32_t type = data[at + 1];
        size_t length = data[at + 2] | size_t(data[at + 3]) << 8;
        at += 4;
        length = length < size - at ? length : size - at;
        first.registry.m_keys[kKey][name] = {type,
                                             std::vector<uint8_t>(data + at, data + at + length)};
        at += length;
    }

    CProtocolEngine engine(first.Platform());
    EditSettings(engine, [](ZimblerSettings& settings) {
        settings.username.clear();
        settings.password.clear();
    });
    engine.LoadSettings();
    engine.SaveSettings();
    Require(first.registry.m_openKeys == 0);
    const ZimblerSettings loaded = engine.GetSettings();
    const std::pair<const char*, const std::string*> secrets[] = {{"password", &loaded.password},
                                                                  {"proxypass", &loaded.proxyPass}};
    for (const auto& secret : secrets) {
        const CFakeRegistry::Value* stored = first.registry.Find(kKey, secret.first);
        // Written only where it changed, a secret this engine never held may stay absent.
        Require(!stored || stored->type == kRegBinary);
        Require(secret.second->empty() ||
                std::string(stored->data.begin(), stored->data.end()) != *secret.second);
    }

    // What was saved is what the next start reads.
    CSettingsRun second;
    second.registry.m_keys = first.registry.m_keys;
    CProtocolEngine again(second.Platform());
    again.LoadSettings();
    const ZimblerSettings reread = again.GetSettings();
    Require(reread.username == loaded.username && reread.password == loaded.password);
    Require(reread.proxyServer == loaded.proxyServer && reread.proxyUser == loaded.proxyUser &&
            reread.proxyPass == loaded.proxyPass);
    Require(reread.proxyPort == loaded.proxyPort && reread.useProxy == loaded.useProxy &&
            reread.enabled == loaded.enabled);
    Require(SameDirectories(again.GetDirectories(), engine.GetDirectories()));
    return 0;
}
