// The engine on the real adapters under Wine: settings in the registry, the HTTP exchange against
// the test service and proxy, connection detection and the head of the debug log.
#include <windows.h>

#include <doctest/doctest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "TestService.h"
#include "diagnostics/Debug.h"
#include "engine/Zimbler.h"
#include "plugin/Win32Platform.h"
#include "protocol/MD5.h"
#include "protocol/RequestEncoding.h"
#include "support/ZimblerProbe.h"

namespace {

// The password digest the settings tests store and read back; the registry script checks that
// it never appears in the clear.
const char* const kDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69";
const char* const kProxyPass = "ppass-secret";

class CWineEngine : public CZimbler {
  public:
    explicit CWineEngine(const CPlatform& platform) : CZimbler(platform) {
        CZimblerProbe::SetFolders(*this, WorkingDir(), WorkingDir());
        CZimblerProbe::ReadVersion(*this, GetModuleHandleA(nullptr));
    }
    std::string GetPluginName() override { return "Harkvale for WMP"; }
    std::string GetClientId() override { return "wmp"; }
    // A key of its own, so the plug-in's settings in the same prefix are never touched.
    std::string GetRegistryKey() override { return "Software\\Harkvale\\Wine Engine Test\\"; }
    std::string GetPlayerVersion() override { return "Wine Test Player 1.0"; }
    int IsPlaying() override { return 0; }
    int IsPaused() override { return 0; }
    std::string GetMediaURL() override { return ""; }
    int GetMediaDuration() override { return 0; }
    int GetMediaPosition() override { return 0; }
    int GetTrackInfo(TrackInfo*) override { return 0; }
    WindowHandle GetParentWindow() override { return nullptr; }

    static std::string WorkingDir() {
        char temp[MAX_PATH] = {};
        GetTempPathA(sizeof(temp), temp);
        std::string dir = std::string(temp) + "zimbler-wine-test\\";
        CreateDirectoryA(dir.c_str(), nullptr);
        return dir;
    }
};

CWin32Platform& Adapters() {
    static CWin32Platform adapters;
    return adapters;
}

std::string ReadLog() {
    std::ifstream file(Debug().GetFileName(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void OpenLog(int threshold) {
    Debug().Open(CWineEngine::WorkingDir() + "Harkvale.log.txt");
    Debug().m_threshold = threshold;
}

}  // namespace

TEST_SUITE("settings") {
    // Run by tests/win32/settings_registry.py, which reads the key back with `reg query`.
    TEST_CASE("settings: the engine saves every setting") {
        CWineEngine engine(Adapters().Seams());
        EditSettings(engine, [&](ZimblerSettings& s) {
            s.username = "wineuser";
            s.password = kDigest;
            s.useProxy = 1;
            s.proxyServer = "proxy.lan";
            s.proxyPort = 3128;
            s.useProxyAuth = 1;
            s.proxyUser = "puser";
            s.proxyPass = kProxyPass;
        });
        engine.SetDirectories({{0, "C:\\MUSIC\\"}, {1, "C:\\MUSIC\\SPOKEN\\"}});
        engine.SaveSettings();

        CWineEngine reader(Adapters().Seams());
        CHECK(reader.LoadSettings() == 1);
        CHECK(reader.GetSettings().password == kDigest);
        CHECK(reader.GetSettings().proxyPass == kProxyPass);
        CHECK(reader.GetSettings().proxyPort == 3128);
        const std::vector<DirEntry> directories = reader.GetDirectories();
        REQUIRE(directories.size() == 2);
        CHECK(std::string(directories[1].path) == "C:\\MUSIC\\SPOKEN\\");
        CHECK(directories[1].exclude == 1);
    }

    // The script has replaced "password" by the digest as REG_SZ and set "logsubs" by hand.
    TEST_CASE("settings: a legacy password in the clear is read and saved protected") {
        CWineEngine engine(Adapters().Seams());
        CHECK(engine.LoadSettings() == 1);
        CHECK(engine.GetSettings().password == kDigest);
        CHECK(engine.GetSettings().logSubmissions == 1);
        engine.SaveSettings();
    }
}

TEST_CASE("debug log: its head names the plug-in, player and system") {
    CWineEngine engine(Adapters().Seams());
    engine.LoadSettings();
    std::string log = ReadLog();
    MESSAGE(log);
    CHECK(log.find("Harkvale for WMP v1.1.9") != std::string::npos);
    CHECK(log.find("(Build 624)") != std::string::npos);
    CHECK(log.find("Wine Test Player 1.0") != std::string::npos);
    CHECK(log.find(" v6.") != std::string::npos);
}

TEST_CASE("connection detection: no dial-up connection, a LAN, so connected") {
    CWineEngine engine(Adapters().Seams());
    OpenLog(1);
    CHECK(CZimblerProbe::InternetConnected(engine) != 0);
    std::string log = ReadLog();
    CHECK(log.find("RasEnumConnections status 0") != std::string::npos);
    CHECK(log.find("There are 0 connections available") != std::string::npos);
    CHECK(log.find("dwType is ") != std::string::npos);
    CHECK(log.find("Connection via LAN") != std::string::npos);
    CHECK(log.find("No Internet Connection Available") == std::string::npos);
}

TEST_SUITE("service") {
    TEST_CASE("GetURL and PostURL against the test service") {
        CWineEngine engine(Adapters().Seams());
        OpenLog(1);
        std::string query = GetHandshakeQuery("1.1.9", "wmp", "wineuser");
        std::string answer;
        REQUIRE(CZimblerProbe::GetURL(engine, TestServiceAddress(), "", query, answer, 0) == 200);
        REQUIRE(answer.rfind("UPTODATE\n", 0) == 0);
        std::string challenge = answer.substr(9, 32);
        std::string response =
            CMD5((std::string(CMD5("winepass").GetHex()) + challenge).c_str()).GetHex();
        std::string body = GetBodyPrefix("wineuser", response) +
                           "&a[0]=Mot%c3%b6rfolk&t[0]=A%20%26%20B&b[0]=&m[0]=&l[0]=215"
                           "&i[0]=2004%2d06%2d01%2018%3a30%3a05";

        SUBCASE("status and answer of a 200") {
            CHECK(CZimblerProbe::PostURL(engine, TestServiceAddress(), "/protocol_1.1", body,
                                         answer, 1) == 200);
            CHECK(answer == "OK\nINTERVAL 1\n");
        }
        SUBCASE("401 and 503 come back with an empty answer") {
            CZimblerProbe::PostURL(engine, TestServiceAddress(), "/_faults",
                                   "[{\"on\": \"submit\", \"status\": 401}, "
                                   "{\"on\": \"submit\", \"status\": 503}]",
                                   answer, 1);
            answer = "stale";
            CHECK(CZimblerProbe::PostURL(engine, TestServiceAddress(), "/protocol_1.1", body,
                                         answer, 2) == 401);
            CHECK(answer.empty());
            CHECK(CZimblerProbe::PostURL(engine, TestServiceAddress(), "/protocol_1.1", body,
                                         answer, 3) == 503);
            CHECK(answer.empty());
        }
        SUBCASE("an answer larger than one 8191-byte read comes whole") {
            std::string big(20000, 'x');
            CZimblerProbe::PostURL(engine, TestServiceAddress(), "/_faults",
                                   "{\"on\": \"submit\", \"body\": \"OK\\n" + big + "\\n\"}",
                                   answer, 1);
            CHECK(CZimblerProbe::PostURL(engine, TestServiceAddress(), "/protocol_1.1", body,
                                         answer, 2) == 200);
            CHECK(answer == "OK\n" + big + "\n");
        }
        SUBCASE("through the proxy: 407 first, then the configured credentials") {
            EditSettings(engine, [&](ZimblerSettings& s) {
                s.useProxy = 1;
                s.proxyServer = TestServiceAddress();
                s.proxyPort = 3128;
                s.useProxyAuth = 1;
                s.proxyUser = "proxyuser";
                s.proxyPass = "proxypass";
            });
            CHECK(CZimblerProbe::PostURL(engine, TestServiceAddress(), "/protocol_1.1", body,
                                         answer, 1) == 200);
            CHECK(answer == "OK\nINTERVAL 1\n");
            EditSettings(engine, [&](ZimblerSettings& s) { s.proxyPass = "wrong"; });
            CHECK(CZimblerProbe::PostURL(engine, TestServiceAddress(), "/protocol_1.1", body,
                                         answer, 2) == 407);
            CHECK(answer.empty());
        }
        SUBCASE("nothing listening: status 0 and the failed step in the log") {
            CHECK(CZimblerProbe::GetURL(engine, "127.0.0.2", "", query, answer, 7) == 0);
            std::string log = ReadLog();
            CHECK(log.find("ReqID 7, HttpSendRequest - ") != std::string::npos);
            CHECK(log.find("(12029)") != std::string::npos);
        }
    }
}
