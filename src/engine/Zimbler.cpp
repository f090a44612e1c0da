// CZimbler lifecycle: start-up, shut-down, enabling, the configuration dialog and the tick thread.
#include "engine/Zimbler.h"
#include "core/CodePage.h"

#include "core/Clock.h"
#include "core/FileSystem.h"
#include "core/SystemFacts.h"
#include "diagnostics/CatchAll.h"
#include "diagnostics/Debug.h"
#include "engine/ConfigDialog.h"
#include "protocol/MD5.h"

namespace {

// A tick takes well under this; the wait only guards against a player adapter that hangs.
constexpr uint32_t kTickThreadJoinMs = 30000;

const char kCacheFileName[] = "harkvale.99.cache";
// How long the engine's thread, standing by for its start, looks every 5 ms (then every 250).
constexpr uint32_t kBriskStandByMs = 2000;
// StartZimbling's steps log under its name.
const char kStartModule[] = "CZimbler::StartZimbling";

}  // namespace

CZimbler::CZimbler(const CPlatform& platform)
    : m_connectionWatcher(platform.connection), m_platform(platform), m_appInfo(platform.module) {
    m_state.submitHost = ZIMBLER_DEFAULT_SUBMIT_HOST;
    // Record texts are encoded from the platform's ANSI code page.
    if (platform.codePage) {
        SetAnsiCodePage(platform.codePage);
    }
}

CZimbler::~CZimbler() {
    Shutdown();
}

int CZimbler::StartZimbling(std::string startPath, ModuleHandle module) {
    int result = StartEngine(startPath, module);
    if (!StartTimeUpdater()) {
        result = 0;
    }
    Debug().Log(8, kStartModule, "Startup Complete.");
    return result;
}

int CZimbler::StartEngine(const std::string& startPath, ModuleHandle module) {
    // Released before the start could begin: nothing is read, nothing saved.
    if (m_starting && m_stopRequested) {
        return 0;
    }
    Debug().Log(3, kStartModule, "Working dir %s, Timeout is %d, Threshold is %d%%",
                startPath.c_str(), 10, int(m_threshold * 100));
    int result = 0;
    if (startPath.empty()) {
        Debug().Log(9, kStartModule, "Working Dir is blank.");
    } else {
        TakeModulePath(startPath, module);
        ChooseDataFolderOnce();
        result = LoadSettings();
        NoteDataFolder();
        ReadSetAsidePlays();
    }
    // A release during a start on the engine's thread ends it here: what is not read yet stays
    // in its files, and settings not loaded are not saved.
    if (m_starting && m_stopRequested) {
        return result;
    }
    if (IsEnabled()) {
        // Read once per engine: a later start (a new core) only retries a read that failed, so
        // neither a batch accepted meanwhile nor plays held only in memory are replaced by the
        // file's contents.
        LoadOrRetryCache();
        ResetTrack();
        if (!(m_starting && m_stopRequested)) {
            HandshakeIfAccountSet();
        }
    } else {
        Debug().Log(8, kStartModule, "Plugin is disabled");
    }
    return result;
}

void CZimbler::BeginZimbling(std::string startPath, ModuleHandle module) {
    if (m_startBegun) {
        m_startEnded.Wait(kTickThreadJoinMs);
        m_startResult = StartZimbling(startPath, module);
        return;
    }
    m_startBegun = 1;
    m_begunPath = startPath;
    m_begunModule = module;
    // The thread that stands by stops only when stopped, or once it sees m_starting.
    const bool standingBy = m_standingBy;
    m_startResult = -1;
    m_starting = 1;
    if (standingBy || m_threadDeferred) {
        return;
    }
    if (!StartTimeUpdater()) {
        // No thread of its own: the start runs here, and the result says so.
        RunBegunStart();
        m_startResult = 0;
    }
}

void CZimbler::DeferThread() {
    m_threadDeferred = 1;
}

void CZimbler::StandBy() {
    m_threadDeferred = 0;
    m_standingBy = 1;
    if (!StartTimeUpdater()) {
        m_standingBy = 0;
        if (m_starting) {
            // No thread of its own: the start begun meanwhile runs here, and the result says so.
            RunBegunStart();
            m_startResult = 0;
        }
    }
}

int CZimbler::StartResult() {
    return m_startResult;
}

void CZimbler::RunBegunStart() {
    int result = 1;
    // A start that throws has logged it; the engine ticks all the same, as after any start.
    CatchAll(kStartModule, [&] { result = StartEngine(m_begunPath, m_begunModule); });
    {
        CLockGuard hold(m_lock);
        if (m_pendingPlay) {
            m_pendingPlay = 0;
            WatchTrack(m_pendingRead, m_pendingTrack);
        }
        m_starting = 0;
    }
    Debug().Log(8, kStartModule, "Startup Complete.");
    m_startResult = result;
    m_startEnded.Set();
}

void CZimbler::TakeModulePath(const std::string& startPath, ModuleHandle module) {
    // A second start (the player handed over a new core) keeps what was read from the same
    // module: the tick and the request threads read the version text meanwhile.
    if (module != m_module) {
        m_module = module;
        m_appInfo.Init(module);
    }
    const size_t slash = startPath.rfind('\\');
    const size_t split = slash == std::string::npos ? 0 : slash + 1;
    m_workingDir = startPath.substr(0, split);
    m_moduleFileName = startPath.substr(split);
}

void CZimbler::ChooseDataFolderOnce() {
    // Once per engine, before the log opens and the cache loads: the tick and the request threads
    // read the folder from then on.
    if (!m_dataFolderChosen) {
        m_dataFolderWritable = ChooseDataFolder();
        m_dataFolderChosen = 1;
        // One cache file has one writer in the process: an engine released while its request
        // runs keeps the list this engine keeps, and its late answer changes that list.
        if (!m_dataDir.empty()) {
            m_cache = CCacheManager::ForFolder(m_dataDir);
        }
    }
}

void CZimbler::NoteDataFolder() {
    Debug().Log(3, kStartModule, "Data folder %s", m_dataDir.c_str());
    if (!m_dataFolderWritable) {
        NotePlaysLost(kCacheUnwritable);
    }
}

void CZimbler::LoadOrRetryCache() {
    if (!m_cacheLoaded && m_dataFolderChosen) {
        LoadCache();
    } else {
        m_cache->RetryLoad();
    }
}

void CZimbler::HandshakeIfAccountSet() {
    const ZimblerSettings settings = GetSettings();
    if (!settings.username.empty() && !settings.password.empty()) {
        DoHandshake();
    } else {
        Debug().Log(9, kStartModule,
                    "No Username/password provided. Please fill out your details in the config "
                    "dialog.");
    }
}

int CZimbler::StartTimeUpdater() {
    // One time-updater thread per engine: a second start keeps the running one, so ticks never
    // overlap; a thread still stopping from an earlier StopZimbling is waited for first.
    if (m_tickThread.IsRunning() && !m_stopRequested) {
        return 1;
    }
    m_tickThread.Join(kTickThreadJoinMs);
    m_stopRequested = 0;
    m_tickEvent.Reset();
    if (!m_tickThread.Start(&CZimbler::TimeUpdaterThread, this)) {
        LogRequestError(kStartModule, "beginthreadex", -27);
        return 0;
    }
    return 1;
}

int CZimbler::ChooseDataFolder() {
    m_dataDir.clear();
    std::string folder;
    if (!m_platform.system || !m_platform.system->GetLocalAppDataFolder(folder) || folder.empty()) {
        return 0;
    }
    if (folder.back() != '\\') {
        folder += '\\';
    }
    folder += "Harkvale";
    if (!FileSystem().CreateFolder(folder)) {
        return 0;
    }
    // The 32-bit and the 64-bit player may run at once, and each mirrors its cache from memory:
    // each bitness keeps its own files, so neither overwrites the other's plays or log.
    if (sizeof(void*) == 8) {
        folder += "\\x64";
        if (!FileSystem().CreateFolder(folder)) {
            return 0;
        }
    }
    m_dataDir = folder + '\\';
    return 1;
}

void CZimbler::LoadCache() {
    m_cacheLoaded = 1;
    if (m_dataDir.empty()) {
        return;  // no folder of the user's: plays are kept in memory, with the status warning
    }
    // Loaded already by another engine of this process: its list is the file's, and newer.
    if (m_cache->IsLoaded()) {
        m_cache->RetryLoad();
    } else {
        m_cache->Load(m_dataDir, "");
    }
    TakeOverLeftoverCache();
}

void CZimbler::TakeOverLeftoverCache() {
    static const char* kModule = "CZimbler::LoadCache";
    const std::string leftover = m_workingDir + kCacheFileName;
    // Renamed before it is read: only a user who may remove the file can rename it, and nobody
    // finds it afterwards. The new name is this user's own, so a take-over cut short is finished
    // by the same user at the next start (the merge keeps a record held already once).
    const std::string claimName = std::string(kCacheFileName) + "." +
                                  std::string(CMD5(m_dataDir.c_str()).GetHex()).substr(0, 8);
    const std::string claim = m_workingDir + claimName;
    if (FileSystem().Exists(leftover) && !FileSystem().Move(leftover, claim)) {
        Debug().Log(5, kModule,
                    "Cache file %s of an earlier version is left for a user who can "
                    "remove it",
                    leftover.c_str());
    }
    if (!FileSystem().Exists(claim)) {
        return;
    }
    // The listener's own plays always stay: what does not fit waits in the claimed file.
    int taken = 0;
    int left = 0;
    switch (m_cache->TakeOver(claim, taken, left)) {
        case CCacheManager::TakeOverResult::Unreadable:
            return;  // read at the next start
        case CCacheManager::TakeOverResult::ListNotWritten:
            Debug().Log(9, kModule,
                        "Cache file %s of an earlier version not taken over: %s%s cannot "
                        "be written",
                        claim.c_str(), m_dataDir.c_str(), kCacheFileName);
            return;
        case CCacheManager::TakeOverResult::NotGivenUp:
            Debug().Log(9, kModule,
                        "Cache file %s of an earlier version not taken over: it cannot be removed",
                        claim.c_str());
            return;
        case CCacheManager::TakeOverResult::Done:
            break;
    }
    Debug().Log(5, kModule, "Took over %d entries from %s", taken, leftover.c_str());
    if (left > 0) {
        Debug().Log(8, kModule,
                    "Cache is full: %d entries of an earlier version wait in %s for a later start",
                    left, claim.c_str());
    }
}

unsigned CZimbler::TimeUpdaterThread(void* argument) {
    CZimbler* engine = static_cast<CZimbler*>(argument);
    engine->RunTimeUpdater();
    return 0;
}

void CZimbler::RunTimeUpdater() {
    if (m_standingBy) {
        // Briskly at first: the player hands over its core right after creating the plug-in.
        for (uint32_t waited = 0; !m_starting && !m_stopRequested;) {
            const uint32_t step = waited < kBriskStandByMs ? 5 : 250;
            m_tickEvent.Wait(step);
            waited += step;
        }
        m_standingBy = 0;
        if (!m_starting) {
            return;
        }
    }
    if (m_starting) {
        RunBegunStart();
    }
    Debug().Log(1, "CZimbler::TimeUpdaterThread", "Creating Event");
    if (m_stopRequested) {
        return;
    }
    int counter = 0;
    for (;;) {
        Clock().Pause(m_tickEvent, 1000);
        if (m_stopRequested) {
            return;
        }
        if (++counter == 10) {
            counter = 0;
            // A tick that throws is over; the next one comes as usual.
            CatchAll("CZimbler::TimerCallback", [this] { TimerCallback(); });
        }
        if (m_stopRequested) {
            return;
        }
    }
}

int CZimbler::StopZimbling() {
    Debug().Log(3, "CZimbler::StopZimbling", "Stopping...");
    m_stopRequested = 1;
    if (m_platform.dialog && m_platform.dialog->Exists()) {
        m_platform.dialog->Destroy();
    }
    // Settings that were never loaded (blank start path) would be overwritten by the defaults.
    if (m_settingsLoaded) {
        SaveSettings();
    }
    m_tickEvent.Set();
    return 1;
}

void CZimbler::Shutdown() {
    StopTimeUpdater();
    // After the ticks, since a tick may start a request.
    StopRequests();
}

void CZimbler::StopTimeUpdater() {
    m_stopRequested = 1;
    m_tickEvent.Set();
    if (!m_tickThread.Join(kTickThreadJoinMs)) {
        Debug().Log(9, "CZimbler::Shutdown", "Time updater thread did not end");
    }
}

void CZimbler::Enable() {
    Debug().Log(3, "CZimbler::Enable", "Zimbler is now Enabled");
    // Started disabled, the cache was never loaded: plays cached from now on must reach the file.
    // Loaded before plays are taken, so a load cannot replace one cached meanwhile; a cache file
    // that could not be read so far is tried again.
    LoadOrRetryCache();
    {
        CLockGuard hold(m_settingsLock);
        const ZimblerSettings before = m_state.settings;
        m_state.settings.enabled = 1;
        m_changedSettings |= ChangedSettings(before, m_state.settings);
    }
    DoHandshake();
}

void CZimbler::Disable() {
    Debug().Log(3, "CZimbler::Disable", "Zimbler is now Disabled");
    CLockGuard protocol(m_protocolLock);
    CLockGuard hold(m_settingsLock);
    const ZimblerSettings before = m_state.settings;
    m_state.settings.enabled = 0;
    m_changedSettings |= ChangedSettings(before, m_state.settings);
    m_state.submitInterval = 0;
    m_state.upgradeUrl.clear();
    m_state.lastResponse.clear();
    m_state.handshakeComplete = 0;
    AimAtServer();
    m_state.lastHandshakeAttempt = kLongAgoDate;
}

void CZimbler::Config() {
    IConfigDialog* dialog = m_platform.dialog;
    if (dialog && dialog->Exists()) {
        dialog->Show();
        return;
    }
    const WindowHandle owner = GetParentWindow();
    if (dialog && dialog->Create(*this, owner)) {
        dialog->Show();
        return;
    }
    if (m_platform.questions) {
        m_platform.questions->ShowMessageBox(owner,
                                             "ERROR - Failed to construct the config dialog!",
                                             GetPluginName(), kMbIconWarning);
    }
    Debug().Log(9, "CZimbler::Config", "Failed to construct config dialog");
}
