// The empty plug-in: the least an in-process background plug-in of the player can be. It answers
// its three interfaces, connects to the player's events, reads the play state and the current
// item's length, and does nothing else. Built like wmp_zimbler.dll (same compiler, flags and
// static runtime), it is the limit that the bench holds the plug-in's creation, SetCore and final
// release against.
#include <ocidl.h>
#include <olectl.h>
#include <windows.h>
#include <wmp.h>

#include <new>

#include "e2e/empty/EmptyPlugin.h"
#include "plugin/WmpPluginUI.h"

namespace {

// Set once on process attach, and read by DllRegisterServer to find the module's own path.
HMODULE g_instance = nullptr;
// Counts live CEmptyPlugin objects with interlocked operations, so DllCanUnloadNow answers S_FALSE
// while any exists.
volatile LONG g_objects = 0;

// The factory creates it, the player hands it a core through SetCore, and SetCore(nullptr) or the
// final Release drops that core. Only PlayStateChange among the events does any work.
class CEmptyPlugin : public IWMPPluginUI, public IWMPEvents {
  public:
    CEmptyPlugin() { InterlockedIncrement(&g_objects); }
    // Calling Disconnect here lets the last Release free the core and the connection point even if
    // SetCore(nullptr) never came. This no-argument Disconnect is the private one, not the
    // IWMPEvents event.
    virtual ~CEmptyPlugin() {
        Disconnect();
        InterlockedDecrement(&g_objects);
    }
    CEmptyPlugin(const CEmptyPlugin&) = delete;
    CEmptyPlugin& operator=(const CEmptyPlugin&) = delete;

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object) {
            return E_POINTER;
        }
        // IUnknown is handed out as the IWMPPluginUI pointer, so asking for IUnknown through
        // either interface gives the same identity pointer.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IWMPPluginUI)) {
            *object = static_cast<IWMPPluginUI*>(this);
        } else if (IsEqualIID(iid, __uuidof(IWMPEvents))) {
            *object = static_cast<IWMPEvents*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // The count uses plain ++ and --, unlike the interlocked g_objects.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refCount; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is read into a local before any delete, so the return never touches a freed
        // member.
        ULONG count = --m_refCount;
        if (count == 0) {
            delete this;
        }
        return count;
    }

    // Disconnect runs first, so a second call with a new core drops the old connection, and a null
    // core only disconnects. If Advise fails, the point is released but the core is kept.
    // ReadState runs either way, and the last HRESULT is returned.
    STDMETHODIMP SetCore(IWMPCore* core) override {
        Disconnect();
        if (!core) {
            return S_OK;
        }
        m_core = core;
        m_core->AddRef();
        IConnectionPointContainer* container = nullptr;
        HRESULT hr = m_core->QueryInterface(IID_IConnectionPointContainer,
                                            reinterpret_cast<void**>(&container));
        if (SUCCEEDED(hr)) {
            hr = container->FindConnectionPoint(__uuidof(IWMPEvents), &m_point);
            container->Release();
        }
        if (SUCCEEDED(hr) &&
            FAILED(hr = m_point->Advise(static_cast<IWMPEvents*>(this), &m_cookie))) {
            m_point->Release();
            m_point = nullptr;
        }
        ReadState();
        return hr;
    }
    // Each UI method returns E_NOTIMPL, so the plug-in never makes a window, property page or
    // property.
    STDMETHODIMP Create(HWND, HWND*) override { return E_NOTIMPL; }
    STDMETHODIMP Destroy() override { return E_NOTIMPL; }
    STDMETHODIMP DisplayPropertyPage(HWND) override { return E_NOTIMPL; }
    STDMETHODIMP GetProperty(const WCHAR*, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP SetProperty(const WCHAR*, const VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP TranslateAccelerator(MSG*) override { return E_NOTIMPL; }

    void STDMETHODCALLTYPE PlayStateChange(LONG) override { ReadState(); }
    void STDMETHODCALLTYPE OpenStateChange(LONG) override {}
    void STDMETHODCALLTYPE AudioLanguageChange(LONG) override {}
    void STDMETHODCALLTYPE StatusChange() override {}
    void STDMETHODCALLTYPE ScriptCommand(BSTR, BSTR) override {}
    void STDMETHODCALLTYPE NewStream() override {}
    // An empty IWMPEvents event, distinct from the private Disconnect() overload.
    void STDMETHODCALLTYPE Disconnect(LONG) override {}
    void STDMETHODCALLTYPE Buffering(VARIANT_BOOL) override {}
    void STDMETHODCALLTYPE Error() override {}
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

  private:
    // What any plug-in that follows plays reads: the state and the current item's length.
    void ReadState() {
        WMPPlayState state = wmppsUndefined;
        IWMPMedia* media = nullptr;
        // Returns early without a core, when either getter fails, or when no item is current. In
        // those cases m_duration keeps its last value.
        if (!m_core || FAILED(m_core->get_playState(&state)) ||
            FAILED(m_core->get_currentMedia(&media)) || !media) {
            return;
        }
        media->get_duration(&m_duration);
        media->Release();
    }

    // Unadvise comes before the point is released, because the cookie is only good on that point.
    // Both pointers are nulled, so a second call does nothing.
    void Disconnect() {
        if (m_point) {
            m_point->Unadvise(m_cookie);
            m_point->Release();
            m_point = nullptr;
        }
        if (m_core) {
            m_core->Release();
            m_core = nullptr;
        }
    }

    // Starts at zero; CreateInstance takes the first reference.
    ULONG m_refCount = 0;
    IWMPCore* m_core = nullptr;
    IConnectionPoint* m_point = nullptr;
    // Meaningful only while m_point is non-null.
    DWORD m_cookie = 0;
    double m_duration = 0;
};

// A static object, so AddRef and Release return fixed counts and never delete it.
class CFactory : public IClassFactory {
  public:
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The one factory lives as long as the module.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) {
            return E_POINTER;
        }
        *object = nullptr;
        // Aggregation is refused before any object is made.
        if (outer) {
            return CLASS_E_NOAGGREGATION;
        }
        // The reference taken by AddRef holds the count at 1. A successful QueryInterface raises
        // it to 2, and Release drops it back to 1, owned by the caller. If QueryInterface fails,
        // Release drops it to 0 and deletes the object, leaving *object null.
        CEmptyPlugin* plugin = new (std::nothrow) CEmptyPlugin;
        if (!plugin) {
            return E_OUTOFMEMORY;
        }
        plugin->AddRef();
        HRESULT hr = plugin->QueryInterface(iid, object);
        plugin->Release();
        return hr;
    }
    // Ignored: DllCanUnloadNow counts only plug-in objects, not locks.
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

CFactory g_factory;

// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32: the module's path, apartment threaded.
const wchar_t kClassKey[] = L"CLSID\\{F9016B33-2F04-433E-88FB-BA9E824D779D}";
// RegDeleteKeyW will not delete a key that still has subkeys, so DllUnregisterServer removes this
// child before kClassKey.
const wchar_t kServerKey[] = L"CLSID\\{F9016B33-2F04-433E-88FB-BA9E824D779D}\\InprocServer32";

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
        // Turns off thread attach and detach calls, which this module has no use for.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, void** object) {
    if (!object) {
        return E_POINTER;
    }
    *object = nullptr;
    // Only the empty plug-in's class is served; any other gives CLASS_E_CLASSNOTAVAILABLE.
    if (!IsEqualCLSID(classId, CLSID_EmptyPlugin)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(iid, object);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    // S_OK only when no plug-in object is alive.
    return g_objects == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    wchar_t path[MAX_PATH] = {};
    // The length excludes the terminator, so the size below adds one: a 20-character path is
    // written as 42 bytes. If the call fails, the length is 0 and an empty string of 2 bytes is
    // written.
    DWORD length = GetModuleFileNameW(g_instance, path, MAX_PATH);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kServerKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return SELFREG_E_CLASS;
    }
    // sizeof on the array includes its terminator, so the whole string is stored.
    const wchar_t apartment[] = L"Apartment";
    LONG error = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                                (length + 1) * sizeof(wchar_t));
    if (error == ERROR_SUCCESS) {
        error = RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(apartment), sizeof(apartment));
    }
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

// Returns S_OK whatever either delete reports, so unregistering a class that was never registered
// still succeeds.
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    RegDeleteKeyW(HKEY_CLASSES_ROOT, kServerKey);
    RegDeleteKeyW(HKEY_CLASSES_ROOT, kClassKey);
    return S_OK;
}
