// Stores an account in the plug-in's settings the way the configuration dialog does: the engine
// holds the user name and the password's digest and saves them through the real adapters, so the
// digest reaches the registry protected.
#include <cstdio>

#include "HostChecks.h"
#include "engine/Zimbler.h"
#include "plugin/Win32Platform.h"
#include "protocol/MD5.h"
#include "support/FakePlayer.h"
#include "support/ZimblerProbe.h"

int StoreAccount(const char* user, const char* password, const char* proxyServer, int proxyPort,
                 const char* proxyUser, const char* proxyPassword) {
    CWin32Platform adapters;
    // Only the engine's settings are used; no player is behind it.
    CFakePlayer engine(adapters.Seams());
    EditSettings(engine, [&](ZimblerSettings& s) {
        s.username = user;
        s.password = CMD5(password).GetHex();
        if (proxyServer) {
            s.useProxy = 1;
            s.proxyServer = proxyServer;
            s.proxyPort = proxyPort;
            s.useProxyAuth = 1;
            s.proxyUser = proxyUser;
            s.proxyPass = proxyPassword;
        }
    });
    engine.SaveSettings();
    printf("account %s stored\n", user);
    return 0;
}
