// The test player host's checks of the server: exports, class factory, aggregation, server locks
// and the plug-in list broadcast.
#include "HostChecks.h"

#include <wmp.h>

#include <cstdio>
#include <cstring>

#include "plugin/WmpPluginUI.h"

namespace {

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using ServerFunction = HRESULT(STDAPICALLTYPE*)();

// {0E6A3E2B-3C5F-4F59-9B0B-6E2D1C7A1D55}: a class id nobody serves.
const CLSID kForeignClassId = {
    0x0e6a3e2b, 0x3c5f, 0x4f59, {0x9b, 0x0b, 0x6e, 0x2d, 0x1c, 0x7a, 0x1d, 0x55}};

// Counts failed checks; CheckServer returns 1 when it is non-zero.
int g_failures = 0;

// Casts through void* to turn the FARPROC into the wanted pointer type. A missing export gives
// null.
template <typename Function>
Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Prints "ok  " or "FAIL" before the description and counts each failure.
void Check(bool held, const char* what) {
    printf("%s %s\n", held ? "ok  " : "FAIL", what);
    if (!held) {
        ++g_failures;
    }
}

// An outer object that counts its references, to see where the inner object's AddRef goes.
class COuter : public IUnknown {
  public:
    // Answers only IUnknown, which is all an aggregated inner object may ask its outer for
    // identity.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (IsEqualIID(iid, IID_IUnknown)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refCount; }
    // Never deletes: the object lives on the stack, and the count only records where references
    // went. It starts at 1 for that owner.
    STDMETHODIMP_(ULONG) Release() override { return --m_refCount; }
    ULONG m_refCount = 1;
};

// Pumps until the registered plug-in list message reaches `window`, at most two seconds.
bool BroadcastArrives(HWND window) {
    // Registering the same name returns the same message id in every process, so this matches what
    // the server posts.
    UINT wanted = RegisterWindowMessageA("WMPlayer_PluginAddRemove");
    DWORD end = GetTickCount() + 2000;
    // Compares through a signed difference so the GetTickCount wrap does not end the wait early.
    // With end at 0x100 just after a wrap and now at 0xFFFFFF00, the difference is 0x200, still
    // positive.
    while (static_cast<LONG>(end - GetTickCount()) > 0) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            // Only the broadcast aimed at this window with both parameters zero counts. Everything
            // else is dispatched so other windows keep working.
            if (message.message == wanted && message.hwnd == window && message.wParam == 0 &&
                message.lParam == 0) {
                return true;
            }
            DispatchMessageA(&message);
        }
        // Sleeps until input arrives or 50 ms pass, then loops to check the deadline again.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    return false;
}

void CheckFactory(IClassFactory* factory, ServerFunction canUnloadNow) {
    // Outputs are preset to 1, so a check can see whether the call wrote null to them.
    void* object = reinterpret_cast<void*>(1);
    Check(factory->CreateInstance(nullptr, IID_IWMPPluginUI, nullptr) == E_POINTER,
          "CreateInstance with a null output pointer gives E_POINTER");

    COuter outer;
    object = reinterpret_cast<void*>(1);
    // COM allows an outer object only with IID_IUnknown, so asking for IWMPPluginUI while
    // aggregated must be refused and null the output.
    Check(factory->CreateInstance(&outer, IID_IWMPPluginUI, &object) == CLASS_E_NOAGGREGATION &&
              object == nullptr,
          "an outer object with an interface other than IUnknown gives CLASS_E_NOAGGREGATION");
    object = reinterpret_cast<void*>(1);
    Check(factory->CreateInstance(nullptr, IID_IDispatch, &object) == E_NOINTERFACE &&
              object == nullptr,
          "an interface the object lacks gives E_NOINTERFACE and no object");

    IUnknown* inner = nullptr;
    // Aggregated creation must return the inner unknown, a different pointer from the outer.
    Check(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)) == S_OK &&
              inner && inner != &outer,
          "aggregated: CreateInstance for IUnknown gives the inner unknown");
    if (inner) {
        IWMPPluginUI* ui = nullptr;
        inner->QueryInterface(IID_IWMPPluginUI, reinterpret_cast<void**>(&ui));
        // The outer's count goes from 1 to 2 because an aggregated object's interfaces send AddRef
        // to the outer, not to the inner object.
        Check(ui && outer.m_refCount == 2,
              "aggregated: the interface's reference goes to the outer");
        IUnknown* identity = nullptr;
        if (ui) {
            ui->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
            // IUnknown asked through the aggregated interface must reach the outer, which adds a
            // reference of its own; that reference is released just below.
            Check(identity == &outer, "aggregated: the interface's IUnknown is the outer object");
            if (identity) {
                identity->Release();
            }
            ui->Release();
        }
        // After the identity and the interface are released, the outer is back at its own single
        // reference.
        Check(outer.m_refCount == 1, "aggregated: references given back to the outer");
        // Releasing the inner unknown destroys the aggregated object.
        inner->Release();
    }

    IWMPPluginUI* ui = nullptr;
    Check(
        factory->CreateInstance(nullptr, IID_IWMPPluginUI, reinterpret_cast<void**>(&ui)) == S_OK &&
            ui,
        "CreateInstance for IWMPPluginUI");
    if (!ui) {
        return;
    }
    IWMPEvents* events = nullptr;
    IDispatch* dispatch = nullptr;
    Check(ui->QueryInterface(__uuidof(IWMPEvents), reinterpret_cast<void**>(&events)) == S_OK,
          "the object answers IWMPEvents");
    // IDispatch stands for any interface other than IUnknown, IWMPPluginUI and IWMPEvents.
    Check(ui->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)) == E_NOINTERFACE,
          "the object answers no other interface");
    if (events) {
        events->Release();
    }
    // VariantInit sets VT_EMPTY, so passing the variant in is well-formed.
    VARIANT value;
    VariantInit(&value);
    HWND window = nullptr;
    MSG message = {};
    Check(ui->GetProperty(L"anything", nullptr) == E_POINTER &&
              ui->GetProperty(L"anything", &value) == E_NOTIMPL &&
              ui->SetProperty(L"anything", &value) == E_NOTIMPL &&
              ui->Create(nullptr, &window) == E_NOTIMPL && ui->Destroy() == E_NOTIMPL &&
              ui->TranslateAccelerator(&message) == E_NOTIMPL,
          "GetProperty E_POINTER or E_NOTIMPL; SetProperty, Create, Destroy, "
          "TranslateAccelerator E_NOTIMPL");
    Check(ui->SetCore(nullptr) == S_OK, "SetCore(null) with nothing connected gives S_OK");
    // The object created just above still lives, which must keep the DLL loaded.
    Check(canUnloadNow() == S_FALSE, "DllCanUnloadNow is S_FALSE while an object lives");
    ui->Release();
}

}  // namespace

namespace {

struct DialogSearch {
    HWND first = nullptr;
    int count = 0;
};

// "#32770" is the system dialog class. Only dialogs of this process with exactly this title count.
// A longer class name is cut off by the 16-byte buffer and then fails the compare.
BOOL CALLBACK CountConfigDialog(HWND window, LPARAM search) {
    char className[16] = {};
    char title[64] = {};
    DWORD process = 0;
    GetClassNameA(window, className, sizeof(className));
    GetWindowTextA(window, title, sizeof(title));
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId() && strcmp(className, "#32770") == 0 &&
        strcmp(title, "Harkvale Config") == 0) {
        auto* found = reinterpret_cast<DialogSearch*>(search);
        // Keeps the first match in enumeration order; later matches only add to the count.
        found->first = found->first ? found->first : window;
        ++found->count;
    }
    // TRUE keeps EnumWindows going through every top-level window, so the count covers duplicates.
    return TRUE;
}

}  // namespace

// Returns the first matching dialog or null, and the number found through `count` when it is not
// null.
HWND ConfigDialogWindow(int* count) {
    DialogSearch search;
    EnumWindows(CountConfigDialog, reinterpret_cast<LPARAM>(&search));
    if (count) {
        *count = search.count;
    }
    return search.first;
}

namespace {

// True once DllCanUnloadNow gives S_OK, within `milliseconds`: a released object's engine thread
// ends on its own a moment after the release, and the DLL may not go before it has.
bool CanUnloadWithin(ServerFunction canUnloadNow, DWORD milliseconds) {
    // Polls every 10 ms. With 5000 ms that is about 500 checks, and the first check is made before
    // any sleep.
    for (DWORD waited = 0; canUnloadNow() != S_OK; waited += 10) {
        if (waited >= milliseconds) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

}  // namespace

HRESULT PluginCanUnloadNow() {
    // GetModuleHandleA only finds a DLL already loaded and takes no reference, so this never loads
    // or pins it. It gives E_FAIL when the DLL or its export is absent.
    HMODULE module = GetModuleHandleA("wmp_zimbler.dll");
    auto canUnloadNow = module ? Export<ServerFunction>(module, "DllCanUnloadNow") : nullptr;
    return canUnloadNow ? canUnloadNow() : E_FAIL;
}

int CheckServer(const char* path) {
    // The checks run in a single-threaded apartment.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HMODULE module = LoadLibraryA(path);
    if (!module) {
        printf("FAIL cannot load %s (error %lu)\n", path, GetLastError());
        return 1;
    }
    auto getClassObject = Export<GetClassObjectFunction>(module, "DllGetClassObject");
    auto canUnloadNow = Export<ServerFunction>(module, "DllCanUnloadNow");
    auto registerServer = Export<ServerFunction>(module, "DllRegisterServer");
    auto unregisterServer = Export<ServerFunction>(module, "DllUnregisterServer");
    Check(getClassObject && canUnloadNow && registerServer && unregisterServer,
          "the four exports are found by their plain names");
    // Stops at once when an export is missing, because every later check calls through these
    // pointers.
    if (g_failures) {
        return 1;
    }

    Check(canUnloadNow() == S_OK, "DllCanUnloadNow is S_OK before anything was handed out");
    Check(getClassObject(CLSID_Wmp_zimbler, IID_IClassFactory, nullptr) == E_POINTER,
          "DllGetClassObject with a null output pointer gives E_POINTER");
    void* object = reinterpret_cast<void*>(1);
    Check(
        getClassObject(kForeignClassId, IID_IClassFactory, &object) == CLASS_E_CLASSNOTAVAILABLE &&
            object == nullptr,
        "a foreign class id gives CLASS_E_CLASSNOTAVAILABLE and a null output");
    IClassFactory* factory = nullptr;
    Check(getClassObject(CLSID_Wmp_zimbler, IID_IClassFactory,
                         reinterpret_cast<void**>(&factory)) == S_OK &&
              factory,
          "DllGetClassObject gives the class factory");
    if (!factory) {
        return 1;
    }
    IClassFactory* again = nullptr;
    getClassObject(CLSID_Wmp_zimbler, IID_IClassFactory, reinterpret_cast<void**>(&again));
    // A second request must return the same factory pointer; the extra reference from it is
    // released right away.
    Check(again == factory, "the class factory is cached");
    if (again) {
        again->Release();
    }
    // Holding one factory reference counts as a live object for DllCanUnloadNow.
    Check(canUnloadNow() == S_FALSE, "DllCanUnloadNow is S_FALSE while the factory is held");

    CheckFactory(factory, canUnloadNow);

    factory->Release();
    // Waits up to five seconds because a released object's engine thread ends a moment after the
    // release.
    Check(CanUnloadWithin(canUnloadNow, 5000),
          "DllCanUnloadNow is S_OK once objects and factory are gone");
    getClassObject(CLSID_Wmp_zimbler, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // LockServer(TRUE) then Release leaves the lock as the only thing holding the server, so the
    // next check tests the lock alone.
    factory->LockServer(TRUE);
    factory->Release();
    Check(canUnloadNow() == S_FALSE, "DllCanUnloadNow is S_FALSE while a server lock is held");
    getClassObject(CLSID_Wmp_zimbler, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    factory->LockServer(FALSE);
    factory->Release();
    Check(CanUnloadWithin(canUnloadNow, 5000),
          "DllCanUnloadNow is S_OK once the server lock is given back");

    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "HarkvaleBroadcastWatcher";
    RegisterClassA(&windowClass);
    // A top-level window, never shown, so that the server's post can reach it; BroadcastArrives
    // accepts only messages addressed to this window.
    HWND window = CreateWindowA("HarkvaleBroadcastWatcher", "watcher", WS_OVERLAPPEDWINDOW, 0, 0,
                                100, 100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    Check(unregisterServer() == S_OK && BroadcastArrives(window),
          "DllUnregisterServer gives S_OK and posts the plug-in list change");
    // Registering again after the unregister leaves the server registered as it was before the
    // checks.
    Check(registerServer() == S_OK && BroadcastArrives(window),
          "DllRegisterServer gives S_OK and posts the plug-in list change");
    DestroyWindow(window);
    CoUninitialize();
    return g_failures ? 1 : 0;
}
