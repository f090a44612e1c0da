// CWmp_zimbler: the player's background plug-in object, which is the engine for Windows Media
// Player.
#pragma once

#include <ocidl.h>
#include <windows.h>
#include <wmp.h>

#include "engine/Zimbler.h"
#include "plugin/WmpPluginUI.h"
#include "win32/ComRef.h"

class CWmp_zimbler : public IWMPEvents, public IWMPPluginUI, public CZimbler {
  public:
    // Creates an object (inside `outer` when aggregated) and queries it for `iid`; the object is
    // destroyed again when the query fails.
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object);

    // IUnknown, delegating to the controlling unknown.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IWMPPluginUI.
    STDMETHODIMP SetCore(IWMPCore* core) override;
    STDMETHODIMP Create(HWND parent, HWND* window) override;
    STDMETHODIMP Destroy() override;
    STDMETHODIMP DisplayPropertyPage(HWND parent) override;
    STDMETHODIMP GetProperty(const WCHAR* name, VARIANT* value) override;
    STDMETHODIMP SetProperty(const WCHAR* name, const VARIANT* value) override;
    STDMETHODIMP TranslateAccelerator(MSG* message) override;

    // IWMPEvents: PlayStateChange and Error act, the others do nothing.
    void STDMETHODCALLTYPE OpenStateChange(LONG) override {}
    void STDMETHODCALLTYPE PlayStateChange(LONG state) override;
    void STDMETHODCALLTYPE AudioLanguageChange(LONG) override {}
    void STDMETHODCALLTYPE StatusChange() override {}
    void STDMETHODCALLTYPE ScriptCommand(BSTR, BSTR) override {}
    void STDMETHODCALLTYPE NewStream() override {}
    void STDMETHODCALLTYPE Disconnect(LONG) override {}
    void STDMETHODCALLTYPE Buffering(VARIANT_BOOL) override {}
    void STDMETHODCALLTYPE Error() override;
    void STDMETHODCALLTYPE Warning(LONG, LONG, BSTR) override {}
    void STDMETHODCALLTYPE EndOfStream(LONG) override {}
    void STDMETHODCALLTYPE PositionChange(double, double) override {}
    void STDMETHODCALLTYPE MarkerHit(LONG) override {}
    void STDMETHODCALLTYPE DurationUnitChange(LONG) override {}
    void STDMETHODCALLTYPE CdromMediaChange(LONG) override {}
    void STDMETHODCALLTYPE PlaylistChange(IDispatch*, WMPPlaylistChangeEventType) override {}
    void STDMETHODCALLTYPE CurrentPlaylistChange(WMPPlaylistChangeEventType) override {}
    void STDMETHODCALLTYPE CurrentPlaylistItemAvailable(BSTR) override {}
    void STDMETHODCALLTYPE MediaChange(IDispatch*) override {}
    void STDMETHODCALLTYPE CurrentMediaItemAvailable(BSTR) override {}
    void STDMETHODCALLTYPE CurrentItemChange(IDispatch*) override {}
    void STDMETHODCALLTYPE MediaCollectionChange() override {}
    void STDMETHODCALLTYPE MediaCollectionAttributeStringAdded(BSTR, BSTR) override {}
    void STDMETHODCALLTYPE MediaCollectionAttributeStringRemoved(BSTR, BSTR) override {}
    void STDMETHODCALLTYPE MediaCollectionAttributeStringChanged(BSTR, BSTR, BSTR) override {}
    void STDMETHODCALLTYPE PlaylistCollectionChange() override {}
    void STDMETHODCALLTYPE PlaylistCollectionPlaylistAdded(BSTR) override {}
    void STDMETHODCALLTYPE PlaylistCollectionPlaylistRemoved(BSTR) override {}
    void STDMETHODCALLTYPE PlaylistCollectionPlaylistSetAsDeleted(BSTR, VARIANT_BOOL) override {}
    void STDMETHODCALLTYPE ModeChange(BSTR, VARIANT_BOOL) override {}
    void STDMETHODCALLTYPE MediaError(IDispatch*) override {}
    void STDMETHODCALLTYPE OpenPlaylistSwitch(IDispatch*) override {}
    void STDMETHODCALLTYPE DomainChange(BSTR) override {}
    void STDMETHODCALLTYPE SwitchedToPlayerApplication() override {}
    void STDMETHODCALLTYPE SwitchedToControl() override {}
    void STDMETHODCALLTYPE PlayerDockedStateChange() override {}
    void STDMETHODCALLTYPE PlayerReconnect() override {}
    void STDMETHODCALLTYPE Click(short, short, LONG, LONG) override {}
    void STDMETHODCALLTYPE DoubleClick(short, short, LONG, LONG) override {}
    void STDMETHODCALLTYPE KeyDown(short, short) override {}
    void STDMETHODCALLTYPE KeyPress(short) override {}
    void STDMETHODCALLTYPE KeyUp(short, short) override {}
    void STDMETHODCALLTYPE MouseDown(short, short, LONG, LONG) override {}
    void STDMETHODCALLTYPE MouseMove(short, short, LONG, LONG) override {}
    void STDMETHODCALLTYPE MouseUp(short, short, LONG, LONG) override {}

    // The player adapter.
    std::string GetPluginName() override;
    std::string GetClientId() override;
    std::string GetRegistryKey() override;
    std::string GetPlayerVersion() override;
    int IsPlaying() override;
    int IsPaused() override;
    int IsBuffering() override;
    std::string GetMediaURL() override;
    int GetMediaDuration() override;
    int GetMediaPosition() override;
    int GetTrackInfo(TrackInfo* info) override;
    WindowHandle GetParentWindow() override;

  private:
    // The non-delegating unknown: the object's own reference count and interface table. It is
    // the controlling unknown unless the object is aggregated.
    class CInnerUnknown : public IUnknown {
      public:
        explicit CInnerUnknown(CWmp_zimbler& owner) : m_owner(owner) {}
        STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;

      private:
        CWmp_zimbler& m_owner;
    };

    explicit CWmp_zimbler(IUnknown* outer);
    ~CWmp_zimbler() override;

    // Stops the engine and deletes this object, at once or when its last request thread ends.
    void FinalRelease();
    static void DeletePlugin(CZimbler* engine);
    void DisconnectFromCore();
    // The work of SetCore, PlayStateChange and Error, behind their exception edges.
    HRESULT ConnectToCore(IWMPCore* core);
    void OnPlayStateChange(LONG state);
    void OnError();
    bool OnPlayerThread() const;
    // Reads the play state and the current item's length from the core on the player's thread,
    // for the questions the tick thread asks.
    void RecordPlayerState(LONG playState);
    int ReadMediaDuration();
    // "Windows Media Player " and the core's version, or nothing without a core. Kept in UTF-16
    // until GetPlayerVersion: the first conversion loads the code page's tables, and SetCore
    // does not wait for that.
    std::wstring ReadPlayerVersion();
    void RecordPlayerVersion();
    // A timer on the player's thread, set at the creation: its first call starts the engine's
    // thread, which then runs the start SetCore begins; then it waits for the start's result and
    // opens the configuration dialog when the start found no settings, or when
    // the property page was asked for meanwhile.
    static void CALLBACK OnStartTimer(HWND, UINT, UINT_PTR timer, DWORD);
    void WatchStart();
    void EndStartWatch();
    void OnStarted();

    CInnerUnknown m_innerUnknown;
    // Not owned: an outer object is not held (it holds this one), and the inner one is a member.
    IUnknown* m_controllingUnknown;
    // Only the player's thread adds and releases references.
    ULONG m_refCount = 0;
    DWORD m_playerThread;
    // The module's folder, with its last backslash: the start's path, read at creation.
    std::string m_moduleFolder;

    HWND m_parentWindow = nullptr;
    int m_trackStarted = 0;
    CComRef<IWMPCore> m_core;
    CComRef<IConnectionPoint> m_connectionPoint;
    DWORD m_adviseCookie = 0;

    // What the tick thread learns about the player, recorded on the player's thread.
    std::atomic<LONG> m_recordedPlayState{0};
    std::atomic<int> m_recordedDuration{-1};
    // The player's version as SetCore or the start's timer read it, for the log header that the
    // start writes.
    CLock m_versionLock;
    std::wstring m_recordedVersion;

    UINT_PTR m_startTimer = 0;
    // The timer's first call starts the engine's thread (StandBy).
    int m_standByDue = 0;
    int m_configWanted = 0;
};
