// CWmp_zimbler: COM identity, the player's events, the plug-in interface and the player adapter.
#include "plugin/Wmp_zimbler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "diagnostics/Debug.h"
#include "plugin/ComEdge.h"
#include "plugin/PluginPlatform.h"
#include "plugin/ServerModule.h"
#include "win32/ComRef.h"
#include "win32/Utf8Text.h"

namespace {

// Only the first references of an object being destroyed come and go, so it can never reach
// zero a second time.
constexpr ULONG kDestroyingRefCount = 0x40000000;

std::string ToAnsi(const wchar_t* text) {
    if (!text || !*text) {
        return std::string();
    }
    int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return std::string();
    }
    std::string ansi(size, '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, &ansi[0], size, nullptr, nullptr);
    ansi.resize(size - 1);
    return ansi;
}

// Cuts `text` to fit `size` bytes with its terminator.
void CopyField(char* field, size_t size, const std::string& text) {
    size_t length = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(field, text.data(), length);
    field[length] = '\0';
}

// Leading blanks, an optional sign and the digits up to the first other character; 0 when there
// are none.
int32_t ToInt(const std::string& text) {
    return static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
}

// Seconds with the fraction cut off, toward zero.
int SecondsToInt(double seconds) {
    if (std::isnan(seconds)) {
        return 0;
    }
    if (seconds >= 2147483647.0) {
        return 2147483647;
    }
    if (seconds <= -2147483648.0) {
        return -2147483647 - 1;
    }
    return static_cast<int>(seconds);
}

}  // namespace

HRESULT CWmp_zimbler::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (!object) {
        return E_POINTER;
    }
    *object = nullptr;
    if (outer && !IsEqualIID(iid, IID_IUnknown)) {
        return CLASS_E_NOAGGREGATION;
    }
    return ComEdge("CWmp_zimbler::CreateInstance", [&]() -> HRESULT {
        // The engine's members allocate: a failure there throws, and the object is gone.
        CWmp_zimbler* plugin = new CWmp_zimbler(outer);
        // The timer that starts the engine's thread and waits for its start is set here, so
        // that SetCore asks the system for nothing.
        plugin->WatchStart();
        // Held across the query so a failed query destroys the object at once.
        plugin->m_innerUnknown.AddRef();
        HRESULT hr = plugin->m_innerUnknown.QueryInterface(iid, object);
        plugin->m_innerUnknown.Release();
        return hr;
    });
}

CWmp_zimbler::CWmp_zimbler(IUnknown* outer)
    : CZimbler(PluginPlatform()),
      m_innerUnknown(*this),
      m_controllingUnknown(outer ? outer : &m_innerUnknown),
      m_playerThread(GetCurrentThreadId()) {
    LockServerModule();
    // The folder is carried as UTF-8, so the plug-in's files are found in one the ANSI code page
    // cannot spell.
    wchar_t path[512] = {};
    DWORD length = GetModuleFileNameW(ServerModuleInstance(), path, 511);
    m_moduleFolder = WideToUtf8(path, length);
    m_moduleFolder.resize(m_moduleFolder.rfind('\\') + 1);  // npos + 1 leaves nothing
}

CWmp_zimbler::~CWmp_zimbler() {
    DisconnectFromCore();
    UnlockServerModule();
}

STDMETHODIMP CWmp_zimbler::CInnerUnknown::QueryInterface(REFIID iid, void** object) {
    if (!object) {
        return E_POINTER;
    }
    if (IsEqualIID(iid, IID_IUnknown)) {
        *object = static_cast<IUnknown*>(this);
    } else if (IsEqualIID(iid, __uuidof(IWMPEvents))) {
        *object = static_cast<IWMPEvents*>(&m_owner);
    } else if (IsEqualIID(iid, IID_IWMPPluginUI)) {
        *object = static_cast<IWMPPluginUI*>(&m_owner);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    static_cast<IUnknown*>(*object)->AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CWmp_zimbler::CInnerUnknown::AddRef() {
    return ++m_owner.m_refCount;
}

STDMETHODIMP_(ULONG) CWmp_zimbler::CInnerUnknown::Release() {
    ULONG count = --m_owner.m_refCount;
    if (count == 0) {
        m_owner.m_refCount = kDestroyingRefCount;
        CatchAll("CWmp_zimbler::Release", [this] { m_owner.FinalRelease(); });
    }
    return count;
}

STDMETHODIMP CWmp_zimbler::QueryInterface(REFIID iid, void** object) {
    return m_controllingUnknown->QueryInterface(iid, object);
}

STDMETHODIMP_(ULONG) CWmp_zimbler::AddRef() {
    return m_controllingUnknown->AddRef();
}

STDMETHODIMP_(ULONG) CWmp_zimbler::Release() {
    return m_controllingUnknown->Release();
}

void CWmp_zimbler::FinalRelease() {
    EndStartWatch();
    // From here the adapter answers other threads from what it recorded.
    DisconnectFromCore();
    // The engine's thread ends first: a start still running there ends at its next step, and a
    // play a tick is counting reaches the cache file before the player goes on. Neither waits
    // for the network.
    StopTimeUpdater();
    // Closes the dialog and saves the settings the start read.
    StopZimbling();
    // Exchanges in flight are aborted; the object goes when the last request thread has ended,
    // so the player's thread never waits for the network.
    AbortRequests();
    DeleteWhenRequestsEnd(&DeletePlugin);
}

void CWmp_zimbler::DeletePlugin(CZimbler* engine) {
    delete static_cast<CWmp_zimbler*>(engine);
}

void CWmp_zimbler::DisconnectFromCore() {
    if (m_connectionPoint && m_adviseCookie != 0) {
        m_connectionPoint->Unadvise(m_adviseCookie);
    }
    m_adviseCookie = 0;
    m_connectionPoint.Reset();
    m_core.Reset();
    m_recordedPlayState = wmppsUndefined;
    m_recordedDuration = -1;
    CLockGuard hold(m_versionLock);
    m_recordedVersion.clear();
}

STDMETHODIMP CWmp_zimbler::SetCore(IWMPCore* core) {
    return ComEdge("CWmp_zimbler::SetCore", [&] { return ConnectToCore(core); });
}

HRESULT CWmp_zimbler::ConnectToCore(IWMPCore* core) {
    DisconnectFromCore();
    if (!core) {
        return S_OK;
    }
    m_core.Hold(core);

    CComRef<IConnectionPointContainer> container;
    HRESULT hr = m_core->QueryInterface(IID_IConnectionPointContainer,
                                        reinterpret_cast<void**>(container.Receive()));
    if (SUCCEEDED(hr)) {
        hr = container->FindConnectionPoint(__uuidof(IWMPEvents), m_connectionPoint.Receive());
    }
    if (SUCCEEDED(hr)) {
        hr = m_connectionPoint->Advise(static_cast<IWMPEvents*>(this), &m_adviseCookie);
        if (FAILED(hr) || m_adviseCookie == 0) {
            m_adviseCookie = 0;
            m_connectionPoint.Reset();
        }
    } else {
        // Whatever a failed call left in its out parameter is not a reference of ours.
        m_connectionPoint.Detach();
    }

    WMPPlayState state = wmppsUndefined;
    RecordPlayerState(SUCCEEDED(m_core->get_playState(&state)) ? state : wmppsUndefined);
    // The version is for the log's header, which the start writes: read by the timer that starts
    // the engine's thread when that is still to come.
    if (!m_standByDue) {
        RecordPlayerVersion();
    }

    // Settings, password, logs and cache are read on the engine's thread, which the start's timer
    // makes (or which stands by already): the player goes on at once. A later start (a new core)
    // has run here by now; the first one's result is the timer's.
    BeginZimbling(m_moduleFolder, ServerModuleInstance());
    if (!m_startTimer && StartResult() >= 0) {
        OnStarted();
    }
    return hr;
}

namespace {

// The plug-in objects whose start is being waited for, by their timers (player's threads only).
CLock& StartWatchLock() {
    static CLock lock;
    return lock;
}

std::vector<std::pair<UINT_PTR, CWmp_zimbler*>>& StartWatches() {
    static std::vector<std::pair<UINT_PTR, CWmp_zimbler*>> watches;
    return watches;
}

// How often the player's thread looks for the start's result, from the object's creation until
// its first start has run.
constexpr UINT kStartPollMs = 50;

}  // namespace

void CWmp_zimbler::WatchStart() {
    if (m_startTimer) {
        return;
    }
    m_startTimer = SetTimer(nullptr, 0, kStartPollMs, &CWmp_zimbler::OnStartTimer);
    if (!m_startTimer) {
        // SetCore then starts the engine's thread, and the dialog opens when the listener asks
        // for it.
        return;
    }
    DeferThread();
    m_standByDue = 1;
    CLockGuard hold(StartWatchLock());
    StartWatches().emplace_back(m_startTimer, this);
}

void CWmp_zimbler::OnStarted() {
    if (StartResult() == 0 || m_configWanted) {
        m_configWanted = 0;
        Config();
    }
}

void CWmp_zimbler::EndStartWatch() {
    if (!m_startTimer) {
        return;
    }
    KillTimer(nullptr, m_startTimer);
    CLockGuard hold(StartWatchLock());
    auto& watches = StartWatches();
    for (auto watch = watches.begin(); watch != watches.end(); ++watch) {
        if (watch->first == m_startTimer) {
            watches.erase(watch);
            break;
        }
    }
    m_startTimer = 0;
}

void CALLBACK CWmp_zimbler::OnStartTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    CWmp_zimbler* plugin = nullptr;
    {
        CLockGuard hold(StartWatchLock());
        for (const auto& watch : StartWatches()) {
            if (watch.first == timer) {
                plugin = watch.second;
            }
        }
    }
    if (!plugin) {
        KillTimer(nullptr, timer);
        return;
    }
    if (plugin->m_standByDue) {
        // Made here, at the player's first turn of its message loop after the creation: a new
        // thread costs the caller about half a millisecond under Wine.
        plugin->m_standByDue = 0;
        CatchAll("CWmp_zimbler::SetCore", [plugin] {
            plugin->RecordPlayerVersion();
            plugin->StandBy();
        });
    }
    if (plugin->StartResult() < 0) {
        return;
    }
    plugin->EndStartWatch();
    CatchAll("CWmp_zimbler::SetCore", [plugin] { plugin->OnStarted(); });
}

STDMETHODIMP CWmp_zimbler::Create(HWND, HWND*) {
    return E_NOTIMPL;
}

STDMETHODIMP CWmp_zimbler::Destroy() {
    return E_NOTIMPL;
}

STDMETHODIMP CWmp_zimbler::DisplayPropertyPage(HWND parent) {
    return ComEdge("CWmp_zimbler::DisplayPropertyPage", [&] {
        m_parentWindow = parent;
        if (m_core && StartResult() < 0) {
            // Opened once the engine has read its settings.
            m_configWanted = 1;
        } else if (m_core) {
            Config();
        } else {
            Platform().questions->ShowMessageBox(
                nullptr, "Cannot display config until plugin has been enabled", "Harkvale",
                kMbOk | kMbIconWarning);
        }
        return S_OK;
    });
}

STDMETHODIMP CWmp_zimbler::GetProperty(const WCHAR*, VARIANT* value) {
    return value ? E_NOTIMPL : E_POINTER;
}

STDMETHODIMP CWmp_zimbler::SetProperty(const WCHAR*, const VARIANT*) {
    return E_NOTIMPL;
}

STDMETHODIMP CWmp_zimbler::TranslateAccelerator(MSG*) {
    return E_NOTIMPL;
}

void STDMETHODCALLTYPE CWmp_zimbler::PlayStateChange(LONG state) {
    CatchAll("CWmp_zimbler::PlayStateChange", [&] { OnPlayStateChange(state); });
}

void CWmp_zimbler::OnPlayStateChange(LONG state) {
    RecordPlayerState(state);
    switch (state) {
        case wmppsStopped:
        case wmppsMediaEnded:
        case wmppsTransitioning:
            m_trackStarted = 0;
            break;
        case wmppsPlaying:
            // Resuming after a pause or buffering is the same play.
            if (!m_trackStarted) {
                m_trackStarted = 1;
                OnTrackPlay();
            }
            break;
        default:
            break;
    }
}

void STDMETHODCALLTYPE CWmp_zimbler::Error() {
    CatchAll("CWmp_zimbler::Error", [&] { OnError(); });
}

void CWmp_zimbler::OnError() {
    LONG code = 0;
    if (m_core) {
        CComRef<IWMPError> queue;
        CComRef<IWMPErrorItem> item;
        if (SUCCEEDED(m_core->get_Error(queue.Receive())) && queue &&
            SUCCEEDED(queue->get_Item(0, item.Receive())) && item &&
            FAILED(item->get_errorCode(&code))) {
            code = 0;
        }
    }
    Debug().Log(5, "CWmp_zimbler::Error", "Error code is %d", static_cast<int>(code));
}

bool CWmp_zimbler::OnPlayerThread() const {
    return GetCurrentThreadId() == m_playerThread;
}

void CWmp_zimbler::RecordPlayerState(LONG playState) {
    m_recordedPlayState = playState;
    m_recordedDuration = ReadMediaDuration();
}

int CWmp_zimbler::ReadMediaDuration() {
    CComRef<IWMPMedia> media;
    double seconds = 0;
    if (!m_core || FAILED(m_core->get_currentMedia(media.Receive())) || !media) {
        return -1;
    }
    if (FAILED(media->get_duration(&seconds))) {
        seconds = 0;
    }
    return SecondsToInt(seconds);
}

std::string CWmp_zimbler::GetPluginName() {
    return "Harkvale for WMP";
}

std::string CWmp_zimbler::GetClientId() {
    return "wmp";
}

std::string CWmp_zimbler::GetRegistryKey() {
    return "Software\\Harkvale\\WMP Plugin\\";
}

std::string CWmp_zimbler::GetPlayerVersion() {
    std::wstring version;
    if (OnPlayerThread()) {
        version = ReadPlayerVersion();
    } else {
        CLockGuard hold(m_versionLock);
        version = m_recordedVersion;
    }
    return ToAnsi(version.c_str());
}

void CWmp_zimbler::RecordPlayerVersion() {
    std::wstring version = ReadPlayerVersion();
    CLockGuard hold(m_versionLock);
    m_recordedVersion.swap(version);
}

std::wstring CWmp_zimbler::ReadPlayerVersion() {
    if (!m_core) {
        return std::wstring();
    }
    std::wstring text = L"Windows Media Player ";
    CBstr version;
    if (SUCCEEDED(m_core->get_versionInfo(version.Receive())) && version.Get()) {
        text += version.Get();
    }
    return text;
}

// The core belongs to the player's apartment: other threads get what its events last reported.
int CWmp_zimbler::IsPlaying() {
    if (!OnPlayerThread()) {
        return m_recordedPlayState == wmppsPlaying;
    }
    WMPPlayState state = wmppsUndefined;
    return m_core && SUCCEEDED(m_core->get_playState(&state)) && state == wmppsPlaying;
}

int CWmp_zimbler::IsPaused() {
    if (!OnPlayerThread()) {
        return m_recordedPlayState == wmppsPaused;
    }
    WMPPlayState state = wmppsUndefined;
    return m_core && SUCCEEDED(m_core->get_playState(&state)) && state == wmppsPaused;
}

int CWmp_zimbler::IsBuffering() {
    WMPPlayState state = wmppsUndefined;
    if (!OnPlayerThread()) {
        state = static_cast<WMPPlayState>(m_recordedPlayState.load());
    } else if (!m_core || FAILED(m_core->get_playState(&state))) {
        return 0;
    }
    return state == wmppsBuffering || state == wmppsWaiting || state == wmppsReconnecting;
}

std::string CWmp_zimbler::GetMediaURL() {
    CComRef<IWMPMedia> media;
    CBstr url;
    if (!OnPlayerThread() || !m_core || FAILED(m_core->get_currentMedia(media.Receive())) ||
        !media || FAILED(media->get_sourceURL(url.Receive()))) {
        return std::string();
    }
    return ToAnsi(url.Get());
}

int CWmp_zimbler::GetMediaDuration() {
    return OnPlayerThread() ? ReadMediaDuration() : m_recordedDuration.load();
}

int CWmp_zimbler::GetMediaPosition() {
    CComRef<IWMPControls> controls;
    double seconds = 0;
    if (!OnPlayerThread() || !m_core || FAILED(m_core->get_controls(controls.Receive())) ||
        !controls || FAILED(controls->get_currentPosition(&seconds))) {
        return -1;
    }
    return SecondsToInt(seconds);
}

int CWmp_zimbler::GetTrackInfo(TrackInfo* info) {
    CComRef<IWMPMedia> media;
    if (!OnPlayerThread() || !m_core || !info ||
        FAILED(m_core->get_currentMedia(media.Receive())) || !media) {
        return 0;
    }
    auto attribute = [&media](const wchar_t* name) {
        CBstr attributeName(name);
        CBstr value;
        if (FAILED(media->getItemInfo(attributeName.Get(), value.Receive()))) {
            return std::string();
        }
        return ToAnsi(value.Get());
    };
    CopyField(info->artist, sizeof(info->artist), attribute(L"Author"));
    CopyField(info->title, sizeof(info->title), attribute(L"Title"));
    CopyField(info->album, sizeof(info->album), attribute(L"Album"));
    CopyField(info->genre, sizeof(info->genre), attribute(L"Genre"));
    CopyField(info->comment, sizeof(info->comment), attribute(L"Comment"));
    CopyField(info->path, sizeof(info->path), attribute(L"SourceURL"));
    info->duration = ToInt(attribute(L"Duration"));
    info->trackNumber = ToInt(attribute(L"Track"));
    info->year = ToInt(attribute(L"Year"));
    return 1;
}

WindowHandle CWmp_zimbler::GetParentWindow() {
    return m_parentWindow;
}
