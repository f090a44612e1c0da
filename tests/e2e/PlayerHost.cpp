// The test player host: creates the plug-in through COM as the player does, hands it a fake core
// and plays a script while pumping messages. Usage:
//   PlayerHost <script file>           runs the script; exit 0 when every expectation held
//   PlayerHost --server <module path>  checks the server's exports and class factory
//   PlayerHost --account <user> <password>
//                                      stores an account as the configuration dialog does
//   PlayerHost --registry <key>...     prints the keys' values and subkeys
//   PlayerHost --trust-root <der file> trusts the certificate authority in the file, in this
//                                      Wine prefix
//   PlayerHost --lock <file> <until>   holds the file open, letting nobody write it, until the
//                                      file <until> exists (at most 3 minutes)
// Script lines (blank lines and lines starting with # are skipped):
//   create [empty]           CoCreateInstance of the plug-in (or of the empty plug-in, the bench's
//                            limit); prints the HRESULT and the time it took
//   setcore | setcore null   SetCore with the fake core or null; prints the HRESULT and the time
//   item Key=Value|...       makes a new current item with these attributes; noitem: none
//   state N                  sets the play state and fires PlayStateChange(N)
//   error [N]                fires Error, with an item of code N added to the queue, or with
//                            the queue emptied when N is not given
//   wait SECONDS             pumps messages for that long
//   logfile PATH             names the plug-in's debug log (PATH in UTF-8), which await reads;
//                            an earlier run's log there is deleted
//   await SECONDS N TEXT     pumps messages until the debug log holds TEXT N times (counted
//                            from the last mark); fails when that takes longer than SECONDS
//   mark                     later awaits count only the lines the debug log gets from now on
//   cuefile PATH             names the file the test writes its cues into
//   cue NAME                 prints "cue NAME", then pumps messages until the cue file holds
//                            the line NAME (at most 10 minutes): the test acts meanwhile
//   note TEXT                prints the line, nothing else
//   status SECONDS [TEXT]    pumps messages until the status text (tabs as ": ", line ends as
//                            " | ") holds TEXT, then prints "  status held: ..." or, after
//                            SECONDS, "  status missed: ..."; never fails the script
//   reset                    ResetHandshake, as the configuration dialog does for a new password
//   forcecache 0|1           switches the "forcecache" setting in the running engine
//   watchthreads             counts the threads the plug-in module starts from now on
//   pace MILLISECONDS        the module's one-second waits (ten make the tick) last that long
//                            from now on; for scenarios whose subject is not the tick's length
//   unloadwatch start|end    asks DllCanUnloadNow over and over on a thread of its own from start
//                            to end; fails at end when it answered S_OK while a thread of the
//                            module still ran, or never answered S_FALSE while one ran
//   properties               DisplayPropertyPage with the host's window
//   dialog open|closed [SECONDS]
//                            expects one configuration dialog window, or none (within SECONDS,
//                            pumping messages meanwhile)
//   sinks N                  expects N event sinks on the core
//   canunload S_OK|S_FALSE   expects DllCanUnloadNow's answer now
//   unloadable SECONDS       expects DllCanUnloadNow to answer S_OK within that time
//   release [MILLISECONDS]   releases the plug-in, expecting it to take at most that long; prints
//                            the time it took
//   adapter Key=Value;...    expects these answers of the plug-in's player adapter, asked on
//                            the player's thread: trackinfo (GetTrackInfo's result), artist,
//                            artistlength, path, duration, track, year (its record),
//                            mediaduration, position, playing, paused, url, version
//   memory LABEL             prints the process's private bytes and working set as Windows
//                            reports them, and the bytes in use in all its heaps
//   time WHAT COUNT [SPACING_MS]
//                            times COUNT calls on the player's thread and prints their 50th and
//                            99th percentiles and maximum: onplay (Stopped, then the timed
//                            Playing that starts a play), state (Paused and Playing of the same
//                            play, alternately) or status (the status report the dialog shows)
#include <objbase.h>
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FakePlayerCore.h"
#include "HostChecks.h"
#include "ModuleImports.h"
#include "ModuleThreads.h"
#include "e2e/empty/EmptyPlugin.h"
#include "plugin/WmpPluginUI.h"
#include "plugin/Wmp_zimbler.h"
#include "win32/Utf8Text.h"

namespace {

const char kHostWindowClass[] = "HarkvaleTestPlayerHost";

HWND CreateHostWindow() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kHostWindowClass;
    RegisterClassA(&windowClass);
    return CreateWindowA(kHostWindowClass, "Test player", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200,
                         nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
}

std::wstring Widen(const std::string& text) {
    std::wstring wide;
    int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (size > 1) {
        wide.resize(size);
        MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], size);
        wide.resize(size - 1);
    }
    return wide;
}

// "SourceURL=C:\music\a.mp3|Author=Someone|Duration=30"
std::map<std::wstring, std::wstring> ParseAttributes(const std::string& text) {
    std::map<std::wstring, std::wstring> attributes;
    std::stringstream pairs(text);
    std::string pair;
    while (std::getline(pairs, pair, '|')) {
        size_t equals = pair.find('=');
        if (equals != std::string::npos) {
            attributes[Widen(pair.substr(0, equals))] = Widen(pair.substr(equals + 1));
        }
    }
    return attributes;
}

class CScriptRunner {
  public:
    CScriptRunner() : m_core(new CFakeCore), m_window(CreateHostWindow()) {}
    ~CScriptRunner() {
        if (m_plugin) {
            m_plugin->Release();
        }
        m_core->Release();
        DestroyWindow(m_window);
    }

    int Run(std::istream& script) {
        std::string line;
        int number = 0;
        while (std::getline(script, line)) {
            ++number;
            line.erase(0, line.find_first_not_of(" \t"));
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
                line.pop_back();
            }
            if (line.empty() || line[0] == '#') {
                continue;
            }
            std::string command = line.substr(0, line.find(' '));
            std::string argument =
                line.size() > command.size() ? line.substr(command.size() + 1) : "";
            printf("[%6.1f s] %s\n", Seconds(), line.c_str());
            fflush(stdout);
            if (!Step(command, argument)) {
                printf("FAIL at line %d: %s\n", number, line.c_str());
                return 1;
            }
        }
        printf("script done\n");
        return 0;
    }

  private:
    double Seconds() const { return (GetTickCount() - m_start) / 1000.0; }

    // A script command: its name, whether it needs the plug-in created, and what runs it on the
    // rest of the line.
    struct Command {
        const char* name;
        bool needsPlugin;
        bool (CScriptRunner::*run)(const std::string& argument);
    };

    bool Step(const std::string& command, const std::string& argument) {
        // clang-format off
        static const Command kCommands[] = {
            {"create",       false, &CScriptRunner::Create},
            {"setcore",      true,  &CScriptRunner::SetCore},
            {"item",         true,  &CScriptRunner::Item},
            {"noitem",       true,  &CScriptRunner::NoItem},
            {"state",        true,  &CScriptRunner::State},
            {"error",        true,  &CScriptRunner::Error},
            {"wait",         false, &CScriptRunner::Wait},
            {"logfile",      false, &CScriptRunner::LogFile},
            {"await",        false, &CScriptRunner::AwaitLog},
            {"mark",         false, &CScriptRunner::Mark},
            {"cuefile",      false, &CScriptRunner::CueFile},
            {"cue",          false, &CScriptRunner::AwaitCue},
            {"note",         false, &CScriptRunner::Note},
            {"status",       true,  &CScriptRunner::AwaitStatus},
            {"reset",        true,  &CScriptRunner::Reset},
            {"forcecache",   true,  &CScriptRunner::ForceCache},
            {"watchthreads", true,  &CScriptRunner::WatchThreads},
            {"pace",         true,  &CScriptRunner::Pace},
            {"unloadwatch",  false, &CScriptRunner::UnloadWatch},
            {"properties",   true,  &CScriptRunner::Properties},
            {"dialog",       false, &CScriptRunner::Dialog},
            {"sinks",        true,  &CScriptRunner::Sinks},
            {"canunload",    false, &CScriptRunner::CanUnload},
            {"unloadable",   false, &CScriptRunner::Unloadable},
            {"release",      true,  &CScriptRunner::ReleasePlugin},
            {"adapter",      true,  &CScriptRunner::CheckAdapter},
            {"memory",       false, &CScriptRunner::Memory},
            {"time",         true,  &CScriptRunner::TimeCalls},
        };
        // clang-format on
        const Command* found = nullptr;
        for (const Command& entry : kCommands) {
            if (command == entry.name) {
                found = &entry;
            }
        }
        // An unknown command before 'create' is reported as the missing plug-in.
        if ((!found || found->needsPlugin) && !m_plugin) {
            printf("  no plug-in: 'create' first\n");
            return false;
        }
        if (!found) {
            printf("  unknown command\n");
            return false;
        }
        return (this->*found->run)(argument);
    }

    bool Create(const std::string& argument) {
        if (m_plugin) {
            printf("  created already\n");
            return false;
        }
        const double started = Microseconds();
        HRESULT hr = CoCreateInstance(argument == "empty" ? CLSID_EmptyPlugin : CLSID_Wmp_zimbler,
                                      nullptr, CLSCTX_INPROC_SERVER, IID_IWMPPluginUI,
                                      reinterpret_cast<void**>(&m_plugin));
        printf("  sample create %.1f us\n", Microseconds() - started);
        return Report("CoCreateInstance", hr, S_OK);
    }

    bool SetCore(const std::string& argument) {
        const double started = Microseconds();
        HRESULT hr = m_plugin->SetCore(argument == "null" ? nullptr : m_core);
        printf("  sample setcore%s %.1f us\n", argument == "null" ? "null" : "",
               Microseconds() - started);
        return Report("SetCore", hr, S_OK);
    }

    static double Microseconds() {
        LARGE_INTEGER frequency, now;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&now);
        return double(now.QuadPart) * 1e6 / double(frequency.QuadPart);
    }

    bool Item(const std::string& argument) {
        m_core->SetMedia(new CFakeMedia(ParseAttributes(argument)));
        return true;
    }

    bool NoItem(const std::string&) {
        m_core->SetMedia(nullptr);
        return true;
    }

    bool State(const std::string& argument) {
        m_core->FirePlayStateChange(static_cast<WMPPlayState>(atoi(argument.c_str())));
        return true;
    }

    bool Error(const std::string& argument) {
        m_core->FireError(!argument.empty(), atol(argument.c_str()));
        return true;
    }

    bool Wait(const std::string& argument) {
        PumpMessages(static_cast<DWORD>(atof(argument.c_str()) * 1000));
        return true;
    }

    bool LogFile(const std::string& argument) {
        m_logFile = Utf8ToWide(argument);
        // The plug-in starts its log anew when its engine starts, which may be after the first
        // look of an 'await': an earlier run's lines must not count.
        DeleteFileW(m_logFile.c_str());
        m_logMark = 0;
        return true;
    }

    bool Mark(const std::string&) {
        std::ifstream log(m_logFile.c_str(), std::ios::binary | std::ios::ate);
        m_logMark = log ? static_cast<std::streamoff>(log.tellg()) : 0;
        return true;
    }

    bool CueFile(const std::string& argument) {
        m_cueFile = argument;
        return true;
    }

    // Run() has printed the line already.
    bool Note(const std::string&) { return true; }

    bool Reset(const std::string&) {
        static_cast<CWmp_zimbler*>(m_plugin)->ResetHandshake();
        return true;
    }

    bool ForceCache(const std::string& argument) {
        CWmp_zimbler* plugin = static_cast<CWmp_zimbler*>(m_plugin);
        ZimblerSettings settings = plugin->GetSettings();
        settings.forceCache = atoi(argument.c_str());
        plugin->SetSettings(settings);
        return true;
    }

    bool WatchThreads(const std::string&) {
        return WatchModuleThreads(GetModuleHandleA("wmp_zimbler.dll"));
    }

    bool Pace(const std::string& argument) {
        return PaceModuleSeconds(GetModuleHandleA("wmp_zimbler.dll"),
                                 strtoul(argument.c_str(), nullptr, 10));
    }

    bool UnloadWatch(const std::string& argument) {
        return argument == "start" ? m_unloadWatch.Start() : m_unloadWatch.End();
    }

    bool Properties(const std::string&) {
        return Report("DisplayPropertyPage", m_plugin->DisplayPropertyPage(m_window), S_OK);
    }

    bool Dialog(const std::string& argument) {
        std::istringstream words(argument);
        std::string state;
        double seconds = 0;
        words >> state >> seconds;
        const int wanted = state == "open" ? 1 : 0;
        DWORD limit = GetTickCount() + static_cast<DWORD>(seconds * 1000);
        int count = 0;
        ConfigDialogWindow(&count);
        while (count != wanted && static_cast<LONG>(limit - GetTickCount()) > 0) {
            PumpMessages(50);
            ConfigDialogWindow(&count);
        }
        printf("  %d configuration dialog windows\n", count);
        return count == wanted;
    }

    bool Sinks(const std::string& argument) {
        printf("  %u sinks\n", static_cast<unsigned>(m_core->SinkCount()));
        return m_core->SinkCount() == strtoul(argument.c_str(), nullptr, 10);
    }

    bool CanUnload(const std::string& argument) {
        HRESULT hr = PluginCanUnloadNow();
        return Report("DllCanUnloadNow", hr, argument == "S_OK" ? S_OK : S_FALSE);
    }

    bool Unloadable(const std::string& argument) {
        DWORD limit = GetTickCount() + static_cast<DWORD>(atof(argument.c_str()) * 1000);
        while (PluginCanUnloadNow() != S_OK && static_cast<LONG>(limit - GetTickCount()) > 0) {
            PumpMessages(50);
        }
        return Report("DllCanUnloadNow", PluginCanUnloadNow(), S_OK);
    }

    bool ReleasePlugin(const std::string& argument) {
        const double started = Microseconds();
        ULONG left = m_plugin->Release();
        m_plugin = nullptr;
        const double took = (Microseconds() - started) / 1000;
        printf("  released in %.2f ms, %lu references left\n", took, left);
        if (PacedSeconds() > 0) {
            printf("  %ld one-second waits of the module were paced\n", PacedSeconds());
        }
        return left == 0 && (argument.empty() || took <= atof(argument.c_str()));
    }

    bool Memory(const std::string& argument) {
        PROCESS_MEMORY_COUNTERS_EX counters = {};
        counters.cb = sizeof(counters);
        if (!GetProcessMemoryInfo(GetCurrentProcess(),
                                  reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                  sizeof(counters))) {
            return false;
        }
        printf("  memory %s private=%lu working=%lu heap=%lu bytes\n", argument.c_str(),
               static_cast<unsigned long>(counters.PrivateUsage),
               static_cast<unsigned long>(counters.WorkingSetSize),
               static_cast<unsigned long>(HeapBytesInUse()));
        return true;
    }

    // The bytes of every heap of the process that are handed out, as HeapWalk sees them.
    static SIZE_T HeapBytesInUse() {
        std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
        heaps.resize(GetProcessHeaps(DWORD(heaps.size()), heaps.data()));
        SIZE_T used = 0;
        for (HANDLE heap : heaps) {
            if (!HeapLock(heap)) {
                continue;
            }
            PROCESS_HEAP_ENTRY entry = {};
            while (HeapWalk(heap, &entry)) {
                if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                    used += entry.cbData;
                }
            }
            HeapUnlock(heap);
        }
        return used;
    }

    bool TimeCalls(const std::string& argument) {
        std::istringstream words(argument);
        std::string what;
        int count = 0, spacing = 0;
        words >> what >> count >> spacing;
        if (what != "onplay" && what != "state" && what != "status") {
            printf("  nothing to time: %s\n", what.c_str());
            return false;
        }
        CWmp_zimbler* plugin = static_cast<CWmp_zimbler*>(m_plugin);
        LARGE_INTEGER frequency, start, end;
        QueryPerformanceFrequency(&frequency);
        std::vector<double> micros;
        for (int i = 0; i < count; ++i) {
            if (what == "onplay") {
                m_core->FirePlayStateChange(wmppsStopped);
            }
            QueryPerformanceCounter(&start);
            if (what == "onplay") {
                m_core->FirePlayStateChange(wmppsPlaying);
            } else if (what == "state") {
                m_core->FirePlayStateChange(i % 2 ? wmppsPlaying : wmppsPaused);
            } else {
                plugin->GetStatusText();
            }
            QueryPerformanceCounter(&end);
            micros.push_back(double(end.QuadPart - start.QuadPart) * 1e6 / frequency.QuadPart);
            PumpMessages(spacing);
        }
        if (micros.empty()) {
            return false;
        }
        std::sort(micros.begin(), micros.end());
        const size_t p99 = (micros.size() * 99 + 99) / 100 - 1;
        printf("  timing %s n=%d p50=%.1f p99=%.1f max=%.1f us\n", what.c_str(), count,
               micros[micros.size() / 2], micros[p99], micros.back());
        return true;
    }

    // The adapter is the engine's side of the object: reached through the plug-in's own class,
    // built from the same headers by the same compiler.
    bool CheckAdapter(const std::string& expectations) {
        CWmp_zimbler* plugin = static_cast<CWmp_zimbler*>(m_plugin);
        TrackInfo info = {};
        std::map<std::string, std::string> answers;
        answers["trackinfo"] = std::to_string(plugin->GetTrackInfo(&info));
        answers["artist"] = info.artist;
        answers["artistlength"] = std::to_string(strlen(info.artist));
        answers["path"] = info.path;
        answers["duration"] = std::to_string(info.duration);
        answers["track"] = std::to_string(info.trackNumber);
        answers["year"] = std::to_string(info.year);
        answers["mediaduration"] = std::to_string(plugin->GetMediaDuration());
        answers["position"] = std::to_string(plugin->GetMediaPosition());
        answers["playing"] = std::to_string(plugin->IsPlaying());
        answers["paused"] = std::to_string(plugin->IsPaused());
        answers["url"] = plugin->GetMediaURL();
        answers["version"] = plugin->GetPlayerVersion();
        bool held = true;
        std::stringstream pairs(expectations);
        std::string pair;
        while (std::getline(pairs, pair, ';')) {
            size_t equals = pair.find('=');
            std::string key = pair.substr(0, equals);
            std::string wanted = equals == std::string::npos ? "" : pair.substr(equals + 1);
            bool same = answers.count(key) && answers[key] == wanted;
            printf("  %s = '%s'%s\n", key.c_str(), answers[key].substr(0, 60).c_str(),
                   same ? "" : (" (expected '" + wanted + "')").c_str());
            held = held && same;
        }
        return held;
    }

    // "SECONDS N TEXT": waits for the Nth line of the debug log that holds TEXT.
    bool AwaitLog(const std::string& argument) {
        std::istringstream words(argument);
        double seconds = 0;
        size_t wanted = 0;
        std::string text;
        words >> seconds >> wanted;
        std::getline(words >> std::ws, text);
        if (m_logFile.empty() || text.empty()) {
            printf("  'logfile' first, then 'await SECONDS N TEXT'\n");
            return false;
        }
        DWORD limit = GetTickCount() + static_cast<DWORD>(seconds * 1000);
        size_t seen = 0;
        while ((seen = CountInLog(text)) < wanted &&
               static_cast<LONG>(limit - GetTickCount()) > 0) {
            PumpMessages(100);
        }
        printf("  %u of %u in the debug log\n", static_cast<unsigned>(seen),
               static_cast<unsigned>(wanted));
        return seen >= wanted;
    }

    // "NAME": waits until the cue file holds the line NAME.
    bool AwaitCue(const std::string& name) {
        if (m_cueFile.empty()) {
            printf("  'cuefile' first\n");
            return false;
        }
        DWORD limit = GetTickCount() + 600000;
        while (!HasLine(m_cueFile, name)) {
            if (static_cast<LONG>(limit - GetTickCount()) <= 0) {
                printf("  no cue\n");
                return false;
            }
            PumpMessages(50);
        }
        return true;
    }

    static bool HasLine(const std::string& path, const std::string& wanted) {
        std::ifstream file(path.c_str(), std::ios::binary);
        std::string line;
        while (std::getline(file, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line == wanted) {
                return true;
            }
        }
        return false;
    }

    // "SECONDS [TEXT]": the status text once it holds TEXT, or as it is after SECONDS.
    bool AwaitStatus(const std::string& argument) {
        std::istringstream words(argument);
        double seconds = 0;
        std::string text;
        words >> seconds;
        std::getline(words >> std::ws, text);
        CWmp_zimbler* plugin = static_cast<CWmp_zimbler*>(m_plugin);
        DWORD limit = GetTickCount() + static_cast<DWORD>(seconds * 1000);
        std::string status;
        for (;;) {
            status.clear();
            for (char c : plugin->GetStatusText()) {
                if (c == '\t') {
                    status += ": ";
                } else if (c == '\n') {
                    status += " | ";
                } else if (c != '\r') {
                    status += c;
                }
            }
            if (status.find(text) != std::string::npos ||
                static_cast<LONG>(limit - GetTickCount()) <= 0) {
                break;
            }
            PumpMessages(100);
        }
        printf("  status %s: %s\n", status.find(text) != std::string::npos ? "held" : "missed",
               status.c_str());
        return true;
    }

    size_t CountInLog(const std::string& text) const {
        std::ifstream log(m_logFile.c_str(), std::ios::binary);
        log.seekg(m_logMark);
        std::string line;
        size_t count = 0;
        while (std::getline(log, line)) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    void PumpMessages(DWORD milliseconds) {
        DWORD end = GetTickCount() + milliseconds;
        for (;;) {
            MSG message;
            while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                HWND dialog = ConfigDialogWindow();
                if (!dialog || !IsDialogMessageA(dialog, &message)) {
                    TranslateMessage(&message);
                    DispatchMessageA(&message);
                }
            }
            LONG left = static_cast<LONG>(end - GetTickCount());
            if (left <= 0) {
                return;
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
        }
    }

    static bool Report(const char* call, HRESULT hr, HRESULT expected) {
        printf("  %s -> 0x%08lX%s\n", call, static_cast<unsigned long>(hr),
               hr == expected ? "" : " (unexpected)");
        return hr == expected;
    }

    CFakeCore* m_core;
    IWMPPluginUI* m_plugin = nullptr;
    HWND m_window;
    std::wstring m_logFile;
    std::streamoff m_logMark = 0;
    std::string m_cueFile;
    CUnloadWatch m_unloadWatch;
    DWORD m_start = GetTickCount();
};

// Holds a file open as a virus scanner or a backup program might, so that nobody else can write it.
int LockFile(const char* path, const char* until) {
    HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "cannot open %s (error %lu)\n", path, GetLastError());
        return 1;
    }
    printf("locked %s\n", path);
    for (int waited = 0; waited < 1800 && GetFileAttributesA(until) == INVALID_FILE_ATTRIBUTES;
         ++waited) {
        Sleep(100);
    }
    CloseHandle(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);  // the demo shows each step as it happens
    if (argc == 3 && std::string(argv[1]) == "--server") {
        return CheckServer(argv[2]);
    }
    if (argc == 4 && std::string(argv[1]) == "--account") {
        return StoreAccount(argv[2], argv[3]);
    }
    if (argc >= 2 && std::string(argv[1]) == "--registry") {
        return DumpRegistry(argc - 2, argv + 2);
    }
    if (argc == 3 && std::string(argv[1]) == "--trust-root") {
        return TrustRoot(argv[2]);
    }
    if (argc == 4 && std::string(argv[1]) == "--lock") {
        return LockFile(argv[2], argv[3]);
    }
    if (argc == 8 && std::string(argv[1]) == "--account") {
        return StoreAccount(argv[2], argv[3], argv[4], atoi(argv[5]), argv[6], argv[7]);
    }
    if (argc != 2) {
        fprintf(stderr,
                "usage: PlayerHost <script> | --server <module> | --account <user> <password> "
                "[<proxy server> <port> <proxy user> <proxy password>]\n");
        return 2;
    }
    std::ifstream script(argv[1]);
    if (!script) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // A player has allocated strings long before it loads a plug-in; the plug-in's first one
    // should not pay for the system's string cache (about 200 us under Wine) in what is timed.
    SysFreeString(SysAllocString(L"warm"));
    int result;
    {
        CScriptRunner runner;
        result = runner.Run(script);
    }
    CoUninitialize();
    return result;
}
