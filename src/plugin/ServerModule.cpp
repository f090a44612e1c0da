// The in-process server: module entry point, the four server exports and the cached class factory.
#include "plugin/ServerModule.h"

#include <shlwapi.h>

#include <new>

#include "core/Threading.h"
#include "plugin/ComEdge.h"
#include "plugin/PluginRegistration.h"
#include "plugin/WmpPluginUI.h"
#include "plugin/Wmp_zimbler.h"

namespace {

// Recorded at process attach; passed to RegisterPlugin for the module path.
HMODULE g_instance = nullptr;
// Changed only through the Interlocked functions.
volatile LONG g_lockCount = 0;
// Serialises the first creation of g_factory.
CRITICAL_SECTION g_factoryLock;

// The factory of the one class. The module keeps one reference from its creation to process
// detach; the module lock count is held while any client holds another.
class CClassFactory : public IClassFactory {
  public:
    CClassFactory() { InitializeCriticalSection(&m_lock); }
    virtual ~CClassFactory() { DeleteCriticalSection(&m_lock); }
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    STDMETHODIMP_(ULONG) AddRef() override {
        EnterCriticalSection(&m_lock);
        ULONG count = ++m_refCount;
        // Going from 1 to 2 means a client now holds the factory besides the module's own
        // reference, so the module is locked; each reference after that adds nothing to the lock
        // count.
        if (count == 2) {
            LockServerModule();
        }
        LeaveCriticalSection(&m_lock);
        return count;
    }

    STDMETHODIMP_(ULONG) Release() override {
        EnterCriticalSection(&m_lock);
        ULONG count = --m_refCount;
        // Going back to 1 releases that lock. Zero comes only after DllMain drops the module's
        // reference. The delete waits until the critical section is left, because the destructor
        // deletes m_lock.
        if (count == 1) {
            UnlockServerModule();
        }
        LeaveCriticalSection(&m_lock);
        if (count == 0) {
            delete this;
        }
        return count;
    }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        // ComEdge keeps exceptions from crossing the COM boundary, turning them into E_OUTOFMEMORY
        // or E_UNEXPECTED.
        return ComEdge("CClassFactory::CreateInstance",
                       [&] { return CWmp_zimbler::CreateInstance(outer, iid, object); });
    }

    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) {
            // Each LockServer(TRUE) must be matched by a LockServer(FALSE), or the lock count
            // never returns to zero.
            LockServerModule();
        } else {
            UnlockServerModule();
        }
        return S_OK;
    }

  private:
    CRITICAL_SECTION m_lock;
    // Starts at 1: the module's own reference, which takes no module lock.
    ULONG m_refCount = 1;
};

// Volatile for the unlocked first check in DllGetClassObject.
CClassFactory* volatile g_factory = nullptr;

void BroadcastPluginListChange() {
    // The player's registered message; broadcasting it tells running players that the plug-in list
    // changed. A zero from RegisterWindowMessageA means no message, so nothing is posted.
    UINT message = RegisterWindowMessageA("WMPlayer_PluginAddRemove");
    if (message) {
        PostMessageA(HWND_BROADCAST, message, 0, 0);
    }
}

}  // namespace

HMODULE ServerModuleInstance() {
    return g_instance;
}

void LockServerModule() {
    InterlockedIncrement(&g_lockCount);
}

void UnlockServerModule() {
    InterlockedDecrement(&g_lockCount);
}

LONG ServerModuleLockCount() {
    // Exchanging 0 for 0 never changes the count, but it returns the current value as one atomic
    // read.
    return InterlockedCompareExchange(&g_lockCount, 0, 0);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
        InitializeCriticalSection(&g_factoryLock);
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        // Drops the module's reference, which deletes the factory once no client still holds one.
        if (g_factory) {
            g_factory->Release();
            g_factory = nullptr;
        }
        DeleteCriticalSection(&g_factoryLock);
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, void** object) {
    if (!object) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!IsEqualCLSID(classId, CLSID_Wmp_zimbler)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // Checked again under the lock so two threads racing here create one factory; a null after
    // that means the allocation failed.
    if (!g_factory) {
        EnterCriticalSection(&g_factoryLock);
        if (!g_factory) {
            g_factory = new (std::nothrow) CClassFactory;
        }
        LeaveCriticalSection(&g_factoryLock);
        if (!g_factory) {
            return E_OUTOFMEMORY;
        }
    }
    // A successful QueryInterface adds a reference, which locks the module; on E_NOINTERFACE the
    // factory stays cached at its module reference.
    return g_factory->QueryInterface(iid, object);
}

// Besides the lock count, a thread of an engine that still runs keeps the module: its code is
// the module's.
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return ServerModuleLockCount() == 0 && LiveThreadCount() == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    // The broadcast goes out whether or not registration succeeded.
    HRESULT hr = ComEdge("DllRegisterServer", [] { return RegisterPlugin(g_instance); });
    BroadcastPluginListChange();
    return hr;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    HRESULT hr = ComEdge("DllUnregisterServer", [] { return UnregisterPlugin(SHDeleteKeyW); });
    BroadcastPluginListChange();
    return hr;
}
