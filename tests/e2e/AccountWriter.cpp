// Stores an account in the plug-in's settings the way the configuration dialog does: the engine
// holds the user name and the password's digest and saves them through the real adapters, so the
// digest reaches the registry protected.
#include <cstdio>

#include "HostChecks.h"
#include "engine/Zimbler.h"
#include "protocol/MD5.h"
#include "win32/Win32Platform.h"

namespace {

// An engine with no player behind it: only its settings are used.
class CSettingsOnlyEngine : public CZimbler {
  public:
    explicit CSettingsOnlyEngine(const CPlatform& platform) : CZimbler(platform) {}
    std::string GetPluginName() override { return "Harkvale for WMP"; }
    std::string GetClientId() override { return "wmp"; }
    std::string GetRegistryKey() override { return "Software\\Harkvale\\WMP Plugin\\"; }
    std::string GetPlayerVersion() override { return std::string(); }
    int IsPlaying() override { return 0; }
    int IsPaused() override { return 0; }
    std::string GetMediaURL() override { return std::string(); }
    int GetMediaDuration() override { return -1; }
    int GetMediaPosition() override { return -1; }
    int GetTrackInfo(TrackInfo*) override { return 0; }
    WindowHandle GetParentWindow() override { return nullptr; }
};

}  // namespace

int StoreAccount(const char* user, const char* password) {
    CWin32Platform adapters;
    CSettingsOnlyEngine engine(adapters.Seams());
    engine.m_username = user;
    engine.m_password = CMD5(password).GetHex();
    engine.SaveSettings();
    printf("account %s stored\n", user);
    return 0;
}
