// The engine's life on the real adapters under Wine, once per Windows call that the adapters make
// through their call table, with that call failing: settings saved from the dialog, plays sent
// alone and in a batch against the test service, one refused and cached, the cache rewritten,
// refused plays put back, unsent plays exported, and a second start that loads it all and sends
// the cache. After every run: each play reached the service or is kept (cache file or
// refused.txt), and none reached it twice unless the failed call lost an answer.
#include <windows.h>

#include <doctest/doctest.h>
#include <wininet.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TestService.h"
#include "cache/CacheManager.h"
#include "diagnostics/Debug.h"
#include "engine/ConfigDialog.h"
#include "plugin/Win32Platform.h"
#include "protocol/MD5.h"
#include "support/FakePlayer.h"
#include "support/FakeQuestions.h"
#include "support/Faults.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "support/ZimblerProbe.h"
#include "win32/WinCalls.h"

namespace {

const int kPlays = 5;  // Play0 waits in refused.txt from an earlier session; Play1 to Play4 are new

// The plan of the run, and what the armed WriteFile does: fail outright, or write half and fail
// (the disk filled up on the way).
CFaults* g_plan = nullptr;
bool g_shortWrite = false;
// Lives so far in this process: each keeps its settings under a key of its own.
int g_lives = 0;
// The file each handle from CreateFileW opened, and for each WriteFile call of the plan whether it
// wrote the cache file (or its temporary file).
CLock g_filesLock;
std::map<HANDLE, std::wstring> g_openFiles;
std::vector<bool> g_cacheWrites;
const WinCalls g_real = g_winCalls;

bool Fails(const char* call) {
    return g_plan && g_plan->Fails(call);
}

// Each call of the table counted, and failing as the system fails it when armed.
#define ZIMBLER_FAILING(name, error, failed)                                         \
    g_winCalls.name = [](auto... arguments) -> decltype(g_real.name(arguments...)) { \
        if (Fails(#name)) {                                                          \
            SetLastError(error);                                                     \
            return failed;                                                           \
        }                                                                            \
        return g_real.name(arguments...);                                            \
    }

void InstallFaultyCalls() {
    g_winCalls.CreateFileW = [](LPCWSTR path, DWORD access, DWORD share,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE templateFile) -> HANDLE {
        if (Fails("CreateFileW")) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE file =
            g_real.CreateFileW(path, access, share, security, disposition, flags, templateFile);
        CLockGuard hold(g_filesLock);
        g_openFiles[file] = path;
        return file;
    };
    ZIMBLER_FAILING(ReadFile, ERROR_READ_FAULT, FALSE);
    g_winCalls.WriteFile = [](HANDLE file, LPCVOID data, DWORD size, LPDWORD put,
                              LPOVERLAPPED overlapped) -> BOOL {
        bool fails = false;
        {
            CLockGuard hold(g_filesLock);
            fails = Fails("WriteFile");
            g_cacheWrites.push_back(g_openFiles[file].find(L"harkvale.99.cache") !=
                                    std::wstring::npos);
        }
        if (!fails) {
            return g_real.WriteFile(file, data, size, put, overlapped);
        }
        *put = 0;
        if (g_shortWrite) {
            g_real.WriteFile(file, data, size / 2, put, overlapped);
        }
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    };
    ZIMBLER_FAILING(FlushFileBuffers, ERROR_WRITE_FAULT, FALSE);
    ZIMBLER_FAILING(SetFilePointerEx, ERROR_SEEK, FALSE);
    ZIMBLER_FAILING(GetFileSizeEx, ERROR_ACCESS_DENIED, FALSE);
    ZIMBLER_FAILING(MoveFileExW, ERROR_SHARING_VIOLATION, FALSE);
    ZIMBLER_FAILING(MoveFileW, ERROR_SHARING_VIOLATION, FALSE);
    ZIMBLER_FAILING(DeleteFileW, ERROR_SHARING_VIOLATION, FALSE);
    ZIMBLER_FAILING(CreateDirectoryW, ERROR_ACCESS_DENIED, FALSE);
    ZIMBLER_FAILING(GetFileAttributesW, ERROR_ACCESS_DENIED, INVALID_FILE_ATTRIBUTES);
    ZIMBLER_FAILING(GetFileAttributesExW, ERROR_ACCESS_DENIED, FALSE);
    ZIMBLER_FAILING(SetFileAttributesW, ERROR_ACCESS_DENIED, FALSE);
    ZIMBLER_FAILING(GetModuleHandleExA, ERROR_NOT_ENOUGH_MEMORY, FALSE);
    ZIMBLER_FAILING(_beginthreadex, ERROR_NOT_ENOUGH_MEMORY, 0);
    ZIMBLER_FAILING(RasEnumConnectionsA, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    ZIMBLER_FAILING(RasGetConnectStatusA, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE);
    ZIMBLER_FAILING(InternetGetConnectedState, ERROR_NOT_ENOUGH_MEMORY, FALSE);
    ZIMBLER_FAILING(gethostname, WSAENETDOWN, SOCKET_ERROR);
    ZIMBLER_FAILING(gethostbyname, WSAHOST_NOT_FOUND, nullptr);
    ZIMBLER_FAILING(InternetOpenA, ERROR_NOT_ENOUGH_MEMORY, nullptr);
    ZIMBLER_FAILING(InternetConnectA, ERROR_INTERNET_NAME_NOT_RESOLVED, nullptr);
    ZIMBLER_FAILING(HttpOpenRequestA, ERROR_NOT_ENOUGH_MEMORY, nullptr);
    ZIMBLER_FAILING(InternetSetOptionA, ERROR_INTERNET_BAD_OPTION_LENGTH, FALSE);
    ZIMBLER_FAILING(InternetQueryOptionA, ERROR_INTERNET_BAD_OPTION_LENGTH, FALSE);
    ZIMBLER_FAILING(HttpSendRequestA, ERROR_INTERNET_CANNOT_CONNECT, FALSE);
    ZIMBLER_FAILING(HttpQueryInfoA, ERROR_INTERNET_CONNECTION_RESET, FALSE);
    ZIMBLER_FAILING(InternetReadFile, ERROR_INTERNET_CONNECTION_RESET, FALSE);
    ZIMBLER_FAILING(RegOpenKeyExA, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED);
    ZIMBLER_FAILING(RegCreateKeyExA, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED);
    ZIMBLER_FAILING(RegQueryValueExA, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED);
    ZIMBLER_FAILING(RegSetValueExA, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED);
    ZIMBLER_FAILING(RegDeleteValueA, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED);
    ZIMBLER_FAILING(CryptProtectData, ERROR_NOT_ENOUGH_MEMORY, FALSE);
    ZIMBLER_FAILING(CryptUnprotectData, ERROR_NOT_ENOUGH_MEMORY, FALSE);
}
#undef ZIMBLER_FAILING

// The calls after which a request's answer, once the service has taken the plays, can be lost:
// those plays may reach the service twice.
bool LosesAnAnswer(const std::string& call) {
    return call == "HttpQueryInfoA" || call == "InternetReadFile";
}

// The adapter each call of the table belongs to, for the figures.
std::string AdapterOf(const std::string& call) {
    static const std::map<std::string, std::string> adapters = {
        {"GetModuleHandleExA", "threads"},
        {"_beginthreadex", "threads"},
        {"RasEnumConnectionsA", "connection"},
        {"RasGetConnectStatusA", "connection"},
        {"InternetGetConnectedState", "connection"},
        {"gethostname", "connection"},
        {"gethostbyname", "connection"},
        {"CryptProtectData", "credentials"},
        {"CryptUnprotectData", "credentials"}};
    const auto found = adapters.find(call);
    if (found != adapters.end()) {
        return found->second;
    }
    if (call.compare(0, 3, "Reg") == 0) {
        return "registry";
    }
    if (call.compare(0, 8, "Internet") == 0 || call.compare(0, 4, "Http") == 0) {
        return "WinInet";
    }
    return "files";
}

// A control request to the test service, made with WinInet directly (not through the table).
std::string Service(const char* verb, const std::string& path, const std::string& body = "") {
    std::string answer;
    HINTERNET internet = InternetOpenA("sweep", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectA(internet, TestServiceAddress().c_str(), 80, nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connection, verb, path.c_str(), nullptr, nullptr, nullptr,
                                         INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
    if (request && HttpSendRequestA(request, nullptr, 0, const_cast<char*>(body.data()),
                                    static_cast<DWORD>(body.size()))) {
        char chunk[4096];
        DWORD got = 0;
        while (InternetReadFile(request, chunk, sizeof(chunk), &got) && got > 0) {
            answer.append(chunk, got);
        }
    }
    InternetCloseHandle(request);
    InternetCloseHandle(connection);
    InternetCloseHandle(internet);
    return answer;
}

int Count(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

std::string Title(int play) {
    return "Play" + std::to_string(play);
}

// Time set by hand; the time-updater thread sleeps until it is stopped, so the test alone ticks.
class CLifeClock : public CManualClock {
  public:
    void Pause(CEvent& wake, uint32_t) override { wake.Wait(60000); }
};

// The user's folders in a scratch folder of the run.
class CRunSystemFacts : public CWin32SystemFacts {
  public:
    std::string localAppData;
    bool GetLocalAppDataFolder(std::string& path) override {
        path = localAppData;
        return true;
    }
};

// A player whose settings live in a key of the run's own.
class CRunPlayer : public CFakePlayer {
  public:
    CRunPlayer(const CPlatform& platform, std::string key)
        : CFakePlayer(platform), m_key(std::move(key)) {}
    std::string GetRegistryKey() override { return m_key; }

  private:
    std::string m_key;
};

// What the configuration dialog's OK does with what the user typed: the account first, the
// folders and the server later.
class CLifeDialog : public IConfigDialog {
  public:
    int saves = 0;
    bool Exists() override { return false; }
    void Show() override {}
    bool Create(CZimbler& engine, WindowHandle) override {
        if (saves++ == 0) {
            EditSettings(engine, [&](ZimblerSettings& s) {
                s.username = "wineuser";
                s.password = CMD5("winepass").GetHex();
            });
            engine.ResetHandshake();
        } else {
            engine.SetDirectories({{0, "C:\\MUSIC\\"}, {1, "C:\\MUSIC\\SPOKEN\\"}});
        }
        engine.SaveSettings();
        return true;
    }
    void Destroy() override {}
};

struct CLife {
    CTempDir dir;
    std::string key;
    CLifeClock clock;
    CWin32Platform adapters;
    CRunSystemFacts system;
    CFakeQuestions questions;
    CLifeDialog dialog;
    // The service's records of each play, and the copies still kept.
    std::string records;
    std::vector<std::string> kept;

    CLife() : key("Software\\Harkvale\\Fault Sweep\\" + std::to_string(++g_lives) + "\\") {
        const std::string folder = WorkingDir(dir);
        system.localAppData = folder.substr(0, folder.size() - 1);
        // Play0 was set aside by an earlier session.
        std::filesystem::create_directories(DataDir(dir));
        CTempDir::WriteAll(DataDir(dir) + "refused.txt",
                           "Artist\tPlay0\tAlbum\t200\t2004-06-01 17:00:00\tc:\\music\\Play0.mp3\t"
                           "FAILED Plugin bug\r\n");
        // The server, and the switch that holds plays back, are set by hand.
        HKEY settings = nullptr;
        RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &settings, nullptr);
        const std::string host = TestServiceAddress();
        RegSetValueExA(settings, "submithost", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(host.c_str()),
                       static_cast<DWORD>(host.size() + 1));
        RegCloseKey(settings);
        Service("POST", "/_reset");
    }
    CPlatform Platform() {
        CPlatform p = adapters.Seams(&dialog);
        p.questions = &questions;
        p.system = &system;
        return p;
    }

    void Run() {
        CScopedClock installedClock(clock);
        {
            CRunPlayer player(Platform(), key);
            player.StartZimbling(WorkingDir(dir) + "wmp_zimbler.dll", GetModuleHandleA(nullptr));
            Debug().m_threshold = 9;
            player.Config();  // first run: the account, then a handshake
            // Play2 is refused (not recorded), so Play3 is cached behind it and both go as a
            // batch.
            Service("POST", "/_faults",
                    "[{\"on\": \"single\", \"play\": \"Play2\", \"refuse\": true, "
                    "\"body\": \"FAILED\"}]");
            for (int play = 1; play <= 4; ++play) {
                if (play == 4) {
                    player.Config();  // saved again, with folders
                    player.SendRefusedPlaysAgain();
                    // Plays are held back from now on.
                    CZimblerProbe::EditLocked(
                        player, [](ProtocolState& state) { state.settings.forceCache = 1; });
                }
                player.Play(("c:\\music\\" + Title(play) + ".mp3").c_str(), "Artist",
                            Title(play).c_str(), "Album", 60);
                for (int tick = 0; tick < 4; ++tick) {
                    // A batch is due 15 seconds after the last one.
                    clock.Advance(tick < 3 ? 10000 : 16000);
                    player.TimerCallback();
                    WaitForRequests(player);
                }
            }
            player.ExportUnsentPlays(WorkingDir(dir) + "unsent.txt");
            player.StopZimbling();
            player.Shutdown();
            // Told that plays cannot be saved to disk (its folder could not be made, say), the
            // listener knows they live in memory: those held when the player closed count as
            // kept.
            if (player.GetStatusText().find("Unsent plays can't be saved to disk") !=
                std::string::npos) {
                for (int i = 0; i < CZimblerProbe::Cache(player).GetCount(); ++i) {
                    kept.push_back(CZimblerProbe::Cache(player).GetAt(i).GetTitle());
                }
            }
        }
        {
            // The next start reads the stored settings and the cache file, and sends the cache.
            CRunPlayer player(Platform(), key);
            player.StartZimbling(WorkingDir(dir) + "wmp_zimbler.dll", GetModuleHandleA(nullptr));
            WaitForRequests(player);
            Debug().m_threshold = 9;
            for (int tick = 0; tick < 3; ++tick) {
                clock.Advance(20000);
                player.TimerCallback();
                WaitForRequests(player);
            }
            player.StopZimbling();
            player.Shutdown();
        }
        Debug().Close();
        records = Service("GET", "/_records");
        CCacheManager cache;
        cache.Load(DataDir(dir), "");
        for (int i = 0; i < cache.GetCount(); ++i) {
            kept.push_back(cache.GetAt(i).GetTitle());
        }
        const std::string refused = CTempDir::ReadAll(DataDir(dir) + "refused.txt");
        for (int play = 0; play < kPlays; ++play) {
            for (int i = Count(refused, "\t" + Title(play) + "\t"); i > 0; --i) {
                kept.push_back(Title(play));
            }
        }
    }

    // Until no request runs.
    void WaitForRequests(CZimbler& engine) {
        CEvent pause;
        for (int i = 0; i < 5000 && engine.RequestsRunning(); ++i) {
            pause.Wait(2);
        }
    }

    // Every play reached the service or is kept, and only once unless an answer was lost.
    void CheckPlays(bool answerLost) {
        for (int play = 0; play < kPlays; ++play) {
            const int recorded = Count(records, "\"title\": \"" + Title(play) + "\"");
            int held = 0;
            for (const std::string& title : kept) {
                held += title == Title(play) ? 1 : 0;
            }
            CAPTURE(Title(play));
            CAPTURE(recorded);
            CAPTURE(held);
            CHECK_MESSAGE(recorded + held >= 1, "the play was lost");
            CHECK_MESSAGE(recorded + held <= (answerLost ? 2 : 1), "the play went twice");
        }
    }
};

struct CFaultPoint {
    std::string call;
    int number;
    bool shortWrite;
    bool cacheFile;
};

// Runs the life once per fault point; `every` picks each point (1) or a deterministic part: every
// `every`th point, and each write of the cache file that puts half its bytes on disk (the cache
// is rewritten whole at every change, so a half-written file loses plays only when no later save
// mends it: these are the writes whose every fault matters most).
void Sweep(int every) {
    const DWORD started = GetTickCount();
    InstallFaultyCalls();
    {
        // The first life warms WinInet and the prefix up; it must be sound too.
        CLife warmUp;
        warmUp.Run();
        warmUp.CheckPlays(false);
    }
    CFaults counting;
    {
        g_cacheWrites.clear();
        g_plan = &counting;
        CLife life;
        life.Run();
        g_plan = nullptr;
        life.CheckPlays(false);
        // It went through every stage: every play but the held-back ones reached the service.
        CHECK(Count(life.records, "\"title\"") == kPlays);
    }
    std::vector<CFaultPoint> points;
    for (const auto& call : counting.AllCalls()) {
        for (int number = 1; number <= call.second; ++number) {
            const bool cacheFile = call.first == "WriteFile" && g_cacheWrites[number - 1];
            points.push_back({call.first, number, false, cacheFile});
            if (call.first == "WriteFile") {
                points.push_back({call.first, number, true, cacheFile});
            }
        }
    }
    std::map<std::string, int> faulted;
    std::map<std::string, int> fired;
    int run = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const CFaultPoint& point = points[i];
        if (i % every != 0 && !(point.shortWrite && point.cacheFile)) {
            continue;
        }
        ++run;
        CAPTURE(point.call);
        CAPTURE(point.number);
        CAPTURE(point.shortWrite);
        std::printf("fault: %s call %d%s%s\n", point.call.c_str(), point.number,
                    point.shortWrite ? " (half written)" : "",
                    point.cacheFile ? " of the cache file" : "");
        std::fflush(stdout);
        CFaults faults;
        faults.Arm(point.call, point.number);
        g_shortWrite = point.shortWrite;
        g_plan = &faults;
        CLife life;
        life.Run();
        g_plan = nullptr;
        life.CheckPlays(LosesAnAnswer(point.call));
        CHECK_MESSAGE(faults.Failures() == 1, "the armed call never came");
        ++faulted[AdapterOf(point.call)];
        fired[AdapterOf(point.call)] += faults.Failures();
    }
    std::printf("calls counted in one life: %d; fault points run: %d of %d, in %lu s\n",
                counting.Calls(""), run, int(points.size()), (GetTickCount() - started) / 1000);
    for (const auto& adapter : faulted) {
        std::printf("  %-12s %d faulted, %d fired\n", adapter.first.c_str(), adapter.second,
                    fired[adapter.first]);
    }
    for (const auto& call : counting.AllCalls()) {
        std::printf("  %-26s %d calls\n", call.first.c_str(), call.second);
    }
}

}  // namespace

// `./dev test` runs every 25th fault point and the half-written writes of the cache file (about
// 30 s); the label `slow` runs them all.
TEST_CASE("a fault at every 25th Windows call of the adapters: no play lost or sent twice") {
    Sweep(25);
}

TEST_CASE("a fault at every Windows call of the adapters: no play lost or sent twice" *
          doctest::skip()) {
    Sweep(1);
}
