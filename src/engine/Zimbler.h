// CZimbler: the player-independent engine (state, player adapter, lifecycle, tick, settings).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cache/CacheManager.h"
#include "core/ModuleSource.h"
#include "core/Questions.h"
#include "core/Submission.h"
#include "core/Threading.h"
#include "diagnostics/ModuleVersion.h"
#include "diagnostics/SubmissionLog.h"
#include "engine/Platform.h"
#include "engine/ProtocolState.h"
#include "engine/Request.h"
#include "engine/Settings.h"
#include "protocol/Url.h"
#include "protocol/WatchConnection.h"

class CRegKey;

// The tags and path of the current item, as the player adapter fills it.
struct TrackInfo {
    char path[260];
    char artist[1024];
    char title[1024];
    char album[1024];
    char genre[1024];
    char comment[1024];
    int32_t year;
    int32_t trackNumber;
    // Seconds; 0 or less when the item gives no length.
    int32_t duration;
};

// One included or excluded directory; stored as one 264-byte registry value, so its layout is
// fixed: a 32-bit exclude flag, then the path.
struct DirEntry {
    int32_t exclude;  // 0 = include, 1 = exclude
    char path[260];
};
static_assert(sizeof(DirEntry) == 264, "a directory entry is stored as 264 bytes");

// The engine's doors are its public methods: the player class (src/plugin), the dialogs
// (src/ui) and the test host use nothing else. Tests use the same doors and one probe
// (tests/support/ZimblerProbe.h).
//
// Threads and locks: the player's thread calls the doors; the tick thread runs TimerCallback once
// a second; each request runs on a thread of its own. Four locks, taken in this order only:
// m_requestLock (the request threads; never held across a network call), then m_protocolLock
// (the protocol state), then m_lock (the track being watched, the last five submissions, the
// submission log and the directory list), then m_settingsLock (the settings; nothing is taken
// while it is held). The cache has a lock of its own.
// The tick thread never calls the player adapter while holding m_lock: the player may need its
// own thread, which may be waiting for m_lock in OnTrackPlay, to answer.
class CZimbler {
  public:
    explicit CZimbler(const CPlatform& platform);
    virtual ~CZimbler();
    CZimbler(const CZimbler&) = delete;
    CZimbler& operator=(const CZimbler&) = delete;

    // Lifecycle, for the player class and the test host.
    int StartZimbling(std::string startPath, ModuleHandle module);
    // StartZimbling on the engine's own thread (the time-updater thread, which ticks once the
    // start has run), so that the caller returns at once; StartResult gives the result. Events
    // that come meanwhile wait for the start: a play begun during it is watched from its start.
    // A later start (a new core) runs on the caller's thread, once the first has ended.
    void BeginZimbling(std::string startPath, ModuleHandle module);
    // Starts the engine's thread, which stands by for BeginZimbling (looking every few
    // milliseconds whether a start was begun) or runs the start already begun.
    void StandBy();
    // From now until StandBy, BeginZimbling leaves the engine's thread to StandBy: the plug-in
    // calls StandBy from a timer on the player's thread, so that neither its creation nor
    // SetCore waits for a thread to be made.
    void DeferThread();
    // -1 until a start begun by BeginZimbling has run, then what StartZimbling returned.
    int StartResult();
    int StopZimbling();
    // Waits (bounded) for the time-updater thread to end, then stops the request threads. The
    // engine's destructor calls it; a player class whose adapter the tick calls stops the
    // time-updater thread itself first (StopTimeUpdater).
    void Shutdown();
    // Stops the time-updater thread and waits (bounded) for it: a start still running on it ends
    // at its next step, and a tick in progress ends, so that whatever either counted is in the
    // cache file when this returns (the player's process may end right after).
    void StopTimeUpdater();
    // Refuses new requests and closes the handles of exchanges in flight: their calls fail at
    // once, and their plays stay in the cache (a single play was written there before its
    // request left).
    void AbortRequests();
    // Hands the engine's deletion to `deleter`: at once when no request thread runs, otherwise
    // on the last request thread as it ends. The player's thread then never waits for the
    // network (an HTTP library may finish a pending call even after its handles were closed).
    using EngineDeleter = void (*)(CZimbler* engine);
    void DeleteWhenRequestsEnd(EngineDeleter deleter);
    // True while a request thread has not yet ended.
    bool RequestsRunning();
    // The player started an item.
    void OnTrackPlay();
    // One tick: the tick thread calls it once a second (tests and benchmarks with their own
    // clock).
    int TimerCallback();
    // Opens the configuration dialog.
    void Config();

    // Settings, for the dialogs.
    // The settings as one value, copied under the lock.
    ZimblerSettings GetSettings();
    // Stores every value but `enabled`, which Enable and Disable change (they do more than
    // store it); SaveSettings writes them to the registry.
    void SetSettings(const ZimblerSettings& settings);
    // True while the plug-in is enabled.
    bool IsEnabled();
    void Enable();
    void Disable();
    // The include and exclude directories, in order; later entries win.
    std::vector<DirEntry> GetDirectories();
    void SetDirectories(const std::vector<DirEntry>& directories);
    int LoadSettings();
    void SaveSettings();
    // Forgets the handshake: the next tick makes a new one (after an account change).
    void ResetHandshake();
    // The server that the Server box's text names, as it is stored: a bare host name for plain
    // HTTP to port 80 and the root path (also when written "http://host/" or with port 80),
    // else "http://" or "https://", the host, a port unless it is the scheme's own, and a path
    // ("https://stats.example.org:8443/hs"); empty text for the default service. 0 for
    // anything else (a user name, a query, a bad port or host).
    static int ParseServer(const std::string& text, std::string& server);
    // Where the stored server text sends requests; the default service for empty text.
    static WebAddress ServerAddress(const std::string& server);
    // Chooses the server ("submithost"; empty for the default service) from the next handshake.
    void SetServer(const std::string& host);
    // Writes the cached plays and those set aside, of this player's data folder and of the
    // other bitness's, to `path` (UTF-8, tab-separated, a header line; a play set aside carries
    // the service's reason in the last column); the caches stay as they are. The number of plays
    // written, or -1.
    int ExportUnsentPlays(const std::string& path);
    // The same export's text of the plays that the players keep in the data folder `dataDir`
    // (ending in a backslash) and the other bitness's, while neither runs: for the uninstaller.
    // The number of plays in it.
    static int UnsentPlaysText(const std::string& dataDir, std::string& text);
    // The export's first line, naming its columns.
    static const char kExportHeader[];
    // Moves the plays set aside in refused.txt back into the cache, as many as it has room for;
    // the rest stay in refused.txt. The number moved, or -1 when the cache could not take them.
    int SendRefusedPlaysAgain();

    // Status report (texts for the configuration dialog).
    std::string GetStatusText();
    std::string GetLastSubmissionsText();
    std::string GetVersionText();
    // The private build text of the plug-in's version resource.
    std::string GetBuildText();
    // The installed help page; empty without a working directory, since a bare file name would
    // be looked for in whatever folder the player happens to run in.
    std::string GetHelpFilePath();
    // Opens a file with the shell's "open" verb.
    void OpenFile(WindowHandle owner, const std::string& path);
    // The protocol state and the settings, copied under the lock.
    ProtocolState Snapshot();

    // The player's name, for the dialogs' titles; the player class answers it.
    virtual std::string GetPluginName() = 0;

  protected:
    // The seams the engine was given, for the player class's own messages.
    const CPlatform& Platform() const { return m_platform; }

    // The player adapter, which the player class implements, in slot order after the
    // destructor and GetPluginName.
    virtual std::string GetClientId() = 0;
    virtual std::string GetRegistryKey() = 0;
    virtual std::string GetPlayerVersion() = 0;
    virtual int IsPlaying() = 0;
    virtual int IsPaused() = 0;
    virtual std::string GetMediaURL() = 0;
    virtual int GetMediaDuration() = 0;
    virtual int GetMediaPosition() = 0;
    virtual int GetTrackInfo(TrackInfo* info) = 0;
    virtual WindowHandle GetParentWindow() = 0;
    virtual int CanSubmit(std::string path);
    // Non-zero while the player waits for data (buffering, waiting, reconnecting): the tick holds
    // the count then, as for a pause, since the play goes on once the data comes.
    virtual int IsBuffering();

  private:
    // Tests set up states that no door leads to through this probe alone.
    friend class CZimblerProbe;

    static unsigned TimeUpdaterThread(void* engine);

    // Track monitoring.
    // OnTrackPlay's work on the tags read from the player (`read` is GetTrackInfo's result),
    // under m_lock.
    void WatchTrack(int read, const TrackInfo& info);
    int CalculateGoal(int length);
    CSubmission BuildSubmission();
    void AddLastSubmission(CSubmission record);
    void ResetTrack();
    void MarkTrackDone();
    int SecondsToGoal();
    std::string GetTrackStatus();

    // Settings.
    void MigrateDirectoryList();
    void WriteLogHeader();
    // The host that Disable puts back: "submithost" when set, else the build's default.
    std::string GetDefaultSubmitHost();
    void LoadDirectoryList(CRegKey& key);
    // Stores the directory list ("includedircount", "includedir%d"); false when a write failed.
    bool WriteDirectoryList(CRegKey& key);

    // Status report.
    static std::string FormatSize(int bytes);
    int SecondsToHandshake();
    int SecondsToCacheSend();
    // The status text's lines about the cache and about playback.
    std::string CacheStatusLine(const ProtocolState& state);
    std::string PlaybackStatusLine();
    // One more line, in a listener's words, while plays cannot be kept; else nothing. Short
    // enough for one line of the dialog's status box.
    std::string PlaysLostLine();
    void NotePlaysLost(int cause);
    // A warning line while plays are refused by the service; else nothing.
    std::string RefusalLine();
    // A warning line while the computer's clock is far from the service's; else nothing.
    std::string ClockLine(const ProtocolState& state);

    // The named writes of the protocol state.
    // True, with the attempt's time stamped and the user name it is for, when a handshake is due
    // and may start.
    bool ClaimHandshake(std::string& username);
    // No submit path until the answer names one; the handshake is in flight.
    void MarkHandshakeSent();
    void MarkHandshakeComplete();
    // After any handshake answer: not in progress any more, and the wait before the next one.
    void EndHandshake();
    // True, with the handshake no longer in progress, when the handshake sent to `host` was
    // overtaken by a change of server: its answer is not to be taken.
    bool DropOvertakenHandshake(const RequestParams& params);
    // Points the submit address at the Server box's (under both locks).
    void AimAtServer();
    void SetUpgradeUrl(const std::string& url);
    // The first line of the service's last answer, for the status text.
    void NoteResponse(const std::string& firstLine);
    // The service answered: the time of the contact, and no disconnect reason.
    void NoteServerContact();
    // The service answered that it moved to `location`: the disconnect reason names it.
    void NoteServerMoved(const std::string& location);
    // Keeps the status's warning when `code` is WinInet's refusal of `host`'s certificate.
    void NoteCertificateError(const std::string& host, uint32_t code);
    // Claims the batch send for the records of `batch` (taken over); false while one is in
    // flight. `claimed` gets the state as it was claimed.
    bool BeginCacheSend(std::vector<CSubmission>& batch, ProtocolState& claimed);
    // The batch's answer was handled: not in flight, and the time of the send.
    void EndCacheSend();
    // A handshake or batch that will not be made: its in-flight flag goes.
    void ClearInFlight(RequestType type);
    // The request's host, path and id.
    void AddressRequest(RequestParams& params);

    // Refused plays.
    // The most plays the next batch may carry: fewer while a refused play is being looked for.
    int BatchLimit();
    enum { kNotRefused, kRefusalWaiting, kRefusalDue };
    // Whether the service refused the play on its own, and whether its retry is due at `now`.
    int RefusalState(const CSubmission& record, double now);
    void NoteBatchAccepted(const std::vector<CSubmission>& sent);
    // The service accepted a request: it is not refusing everything.
    void NoteAccepted();
    // True while every request is refused and the wait before the next batch runs; `seconds`
    // gets the wait left.
    bool WaitingAfterRefusals(int& seconds);
    // The number of plays set aside in refused.txt, and the reason of the last, read at start.
    void ReadSetAsidePlays();
    // The service answered FAILED to the batch `sent`: a batch is split, a play alone waits.
    void NoteBatchRefused(const std::vector<CSubmission>& sent, const std::string& reason,
                          int requestId);
    // Moves a play the service keeps refusing from the cache into refused.txt.
    void SetAside(const CSubmission& record, const std::string& reason, int requestId);

    // Protocol: handshake, dispatch, requests, transport.
    void DoHandshake();
    void SetChallenge(std::string challenge);
    void SetInterval(std::string interval);
    // Takes the handshake answer's submit address (an unreadable one is logged and ignored);
    // false only for plain HTTP after a handshake made over TLS, which fails the handshake.
    bool SetSubmitURL(std::string url);
    // Compares the handshake answer's "Date" header with the computer's UTC clock.
    void CheckClock(const std::string& date, int requestId);
    // Offers the new version the handshake answer names.
    void OfferUpgrade(int requestId, const std::string& firstLine);
    // The answer of a handshake that could be split into lines: 3 or 4 lines complete it.
    void HandleHandshakeAnswer(int requestId, const std::vector<std::string>& lines,
                               const std::string& response);
    int OkToSendData();
    void ClearCache();
    void SubmitSong(CSubmission record);
    void CacheSong(CSubmission record);
    void SpawnThread(std::string data, RequestType type, CSubmission record);
    // SpawnThread's work; `settled` is set once the thread owns the request or it was abandoned.
    void StartRequest(std::string data, RequestType type, const CSubmission& record, bool& settled);
    // A request that will not be sent: a single play goes to the cache, and its in-flight flag
    // goes.
    void AbandonRequest(RequestType type, const CSubmission& record);
    static unsigned SendThread(void* request);
    void ThreadCallback(RequestType type, std::string response, CSubmission record, int requestId,
                        int status);
    // The answer to a single play or a batch, split into lines.
    void HandleSubmissionAnswer(RequestType type, const std::vector<std::string>& lines,
                                const CSubmission& record, int requestId);
    void CheckServerStatus(int status);
    // One HTTP exchange with the service (GET or POST), its handles tracked for an abort.
    class CExchangeHandles;
    HttpHandle OpenRequest(IHttpClient& http, CExchangeHandles& handles, const char* module,
                           bool post, const std::string& host, int port, bool secure,
                           const std::string& object, const ZimblerSettings& settings,
                           int requestId, bool proxyLogon);
    int Exchange(const char* module, bool post, const std::string& host, int port, bool secure,
                 const std::string& object, const std::string& body, std::string& response,
                 int requestId);
    int GetURL(std::string host, std::string path, std::string query, std::string& response,
               int requestId, int port = kHttpPort, int secure = 0);
    int PostURL(std::string host, std::string path, std::string body, std::string& response,
                int requestId, int port = kHttpPort, int secure = 0);
    std::string ReadResponseBody(CExchangeHandles& handles, HttpHandle request);
    int InternetConnected();
    void LogRequestError(const std::string& module, const std::string& step, int requestId);
    // Ends the requests that have run for two minutes, as AbortRequests does; called at each
    // tick.
    void AbortOverdueRequests();
    // Marks `request` aborted (under m_requestLock) and, while its thread is in a call with its
    // open handles, moves them to `toClose`, which closes them once the lock is free: the call
    // then fails at once. False when it had no handles (past its exchange, or aborted already).
    static bool TakeHandles(CRequest& request, std::vector<CHttpHandles>& toClose);
    // AbortRequests, then joins the request threads. The destructor calls it after the
    // time-updater thread has ended.
    void StopRequests();

    // The cache file.
    // Loads the cache file once per engine (none without a data folder), then takes over a
    // cache left beside the module.
    void LoadCache();
    // A cache left in the module's folder by an earlier version, which kept every user's files
    // there: the first user who can remove it merges it into their own cache and removes it, so
    // its plays go once, to the account they went to before. Only as many as that cache has room
    // for: the user's own plays stay, and the rest wait in the file for a later start.
    void TakeOverLeftoverCache();
    // The user's own "Harkvale" folder in the local application data ("x64" inside it for the
    // 64-bit player), never the module's: a folder every user can write would mix their plays
    // and let them read each other's, and a file planted beside the DLL would load into every
    // user's player. 0, with no folder, when it cannot be named or created.
    int ChooseDataFolder();

    // Request threads, under m_requestLock (never held across a network call or the logger).
    CLock m_requestLock;
    std::list<std::unique_ptr<CRequest>> m_requests;
    int m_requestsStopped = 0;
    // Set by DeleteWhenRequestsEnd while request threads still run.
    EngineDeleter m_deleteWhenIdle = nullptr;
    CWatchConnection m_connectionWatcher;
    // What the last InternetConnected call found, for the status report, which never asks the
    // system itself: on the player's thread that may take a long time. m_connectionWanted is set
    // by the report and makes the next tick ask, if nothing else asked since.
    std::atomic<int> m_connected{1};
    std::atomic<int> m_connectionWanted{0};

    // Lifecycle and infrastructure: set by the constructor and StartZimbling on the player's
    // thread before the tick thread starts, read-only afterwards.
    CPlatform m_platform;
    CModuleVersion m_appInfo;
    // The module's folder (the help page lies there), and the folder of the files the plug-in
    // writes (cache, debug log, submission log), chosen once at the first start; empty when the
    // user has none, and nothing is written then. Both in UTF-8, as the file seam takes paths.
    std::string m_workingDir;
    std::string m_dataDir;
    std::string m_moduleFileName;
    ModuleHandle m_module = nullptr;
    int m_dataFolderChosen = 0;
    int m_dataFolderWritable = 1;
    std::atomic<int> m_stopRequested{0};
    // A start begun by BeginZimbling: its path and module (set before the thread starts), whether
    // it runs (m_starting, changed under m_lock), its result (-1 until it has run), and the event
    // set when it has ended; whether the time-updater thread stands by for it.
    std::string m_begunPath;
    ModuleHandle m_begunModule = nullptr;
    int m_startBegun = 0;
    std::atomic<int> m_starting{0};
    std::atomic<int> m_startResult{-1};
    std::atomic<int> m_standingBy{0};
    int m_threadDeferred = 0;
    CEvent m_startEnded;
    // The play the player began while the start ran (under m_lock): GetTrackInfo's result and
    // the tags, watched once the start has run.
    int m_pendingPlay = 0;
    int m_pendingRead = 0;
    TrackInfo m_pendingTrack = {};
    CEvent m_tickEvent;
    // Set while a tick runs, so that a tick never overlaps the next.
    std::atomic<int> m_tickBusy{0};
    CThread m_tickThread;
    // The plays not yet sent; it has a lock of its own. Once the data folder is chosen (before the
    // engine's threads start), the one cache of that folder in the process, shared with any other
    // engine there: a released engine whose request is still running among them.
    std::shared_ptr<CCacheManager> m_cache = std::make_shared<CCacheManager>();
    // Set once the cache file was loaded in this run (start-up while enabled, or Enable).
    int m_cacheLoaded = 0;
    // Why plays that could not be sent are not being kept, as bits of PlaysLost: the status
    // report warns while any is set; each is logged at level 9 when it first appears. A play
    // kept again clears them.
    enum PlaysLost { kCacheUnwritable = 1, kCacheFull = 2, kCachingOff = 4 };
    std::atomic<int> m_playsLost{0};

    // Track monitoring, under m_lock.
    CLock m_lock;
    TrackInfo m_currentTrack = {};
    float m_threshold = 0.5f;
    int m_goal = 0;
    int m_count = 0;
    int m_done = 0;
    std::string m_trackStatus;
    CSubmission m_lastSubmissions[5];
    CSubmissionLog m_submissionLog;
    std::vector<DirEntry> m_directories;

    // The protocol state, under m_protocolLock, but for its settings: they have one owner,
    // m_state.settings, and one lock, m_settingsLock. They are read as copies (GetSettings,
    // Snapshot) and written by SetSettings, Enable, Disable, SetServer and LoadSettings under
    // m_settingsLock, taken after m_protocolLock where protocol fields change with them. Nothing
    // is taken while m_settingsLock is held, so a copy may be taken under any other lock.
    CLock m_protocolLock;
    CLock m_settingsLock;
    ProtocolState m_state;
    // The records of the batch in flight (under m_protocolLock), removed from the cache by their
    // bytes once accepted.
    std::vector<CSubmission> m_cacheBatch;
    // Plays the service refused on their own, waiting for their next try (under
    // m_protocolLock), with the batch size while a refused play is looked for, the number of
    // plays still under suspicion, the plays set aside in this run and the service's last reason.
    // A refusal counts towards setting a play aside only when the service accepted other plays
    // since the play's previous refusal: m_acceptedSerial counts accepted requests, and each
    // refusal notes its value. While every request is refused (m_allRefused), batches wait
    // m_allRefusedWait seconds, doubling up to an hour, until m_retryAllAt.
    struct CRefusal {
        CSubmission record;
        int refusals;
        int counted;
        int refusedSerial;
        double firstRefused;
        double retryAt;
    };
    std::vector<CRefusal> m_refusals;
    int m_batchLimit = 50;
    int m_suspects = 0;
    int m_setAside = 0;
    std::string m_refusalReason;
    int m_acceptedSerial = 0;
    int m_refusedSerial = 0;
    int m_allRefused = 0;
    int m_allRefusedWait = 0;
    double m_retryAllAt = 0;
    // refused.txt: appended when a play is set aside, rewritten when plays are sent again; held
    // across the cache's change that goes with it, taken before the cache's locks.
    CLock m_refusedLock;

    // SetServer changed "submithost" since the last save: only then does SaveSettings write it.
    std::atomic<int> m_serverChosen{0};
    // The settings this engine changed since it loaded or saved them, as bits of kSettingRows
    // (under m_settingsLock), and whether it changed the directory list (under m_lock): only
    // these are saved, so a change made meanwhile by another player of the same user survives.
    uint32_t m_changedSettings = 0;
    bool m_directoriesChanged = false;
    // LoadSettings ran in this engine: only then may StopZimbling save over the stored values.
    int m_settingsLoaded = 0;
    // The older directory list read by LoadSettings, converted by MigrateDirectoryList.
    std::vector<std::string> m_legacyDirectories;
    uint32_t m_legacyIncludeExclude = 0;

  private:
    // Named steps of StartZimbling, SendThread, LoadDirectoryList and ClearCache.
    // StartZimbling: the module, its folder and file name from the start path; the data folder,
    // chosen once per engine; its line in the log; the cache file, read once per engine and
    // later only retried; the handshake when an account is set; the time-updater thread unless
    // one runs (0 when it could not start).
    // The start's steps before the time-updater thread: StartZimbling's result so far.
    int StartEngine(const std::string& startPath, ModuleHandle module);
    // The start begun by BeginZimbling, on the time-updater thread; then the play begun during
    // it is watched, and the result is given.
    void RunBegunStart();
    // The time-updater thread's work: it stands by for the start, runs it, then ticks until
    // stopped.
    void RunTimeUpdater();
    void TakeModulePath(const std::string& startPath, ModuleHandle module);
    void ChooseDataFolderOnce();
    void NoteDataFolder();
    void LoadOrRetryCache();
    void HandshakeIfAccountSet();
    int StartTimeUpdater();
    // SendThread: the exchange and its status; the answer acted on, unless a change of server
    // overtook the handshake; after a throw, the play cached or the in-flight flag cleared
    // unless the service accepted it (a play it accepted leaves the cache, where it was written
    // ahead); the request marked finished, and the engine deleted by the last request thread
    // when its owner let it go.
    int SendRequest(const RequestParams& params, std::string& response);
    void ActOnAnswer(const RequestParams& params, const std::string& response, int status);
    void SettleThrownRequest(CRequest& request, bool answered, const std::string& response,
                             int status);
    static void EndRequest(CRequest& request);
    // LoadDirectoryList, under m_lock: the older list's paths and switch (the number read), and
    // the newer list of entries.
    int ReadLegacyDirectories(CRegKey& key, int count);
    void ReadDirectoryEntries(CRegKey& key);
    // ClearCache: whether a batch may go now (logging why not); the batch's plays (`skipped` set
    // when a refused play waiting for its retry was passed over); the claim and the request.
    bool CacheSendDue();
    std::vector<CSubmission> PickCacheBatch(bool& skipped);
    void SendCacheBatch(std::vector<CSubmission> sent, const std::string& batch);
};
