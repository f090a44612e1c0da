// The player's plug-in object in this process, on the test player's fake core: connecting to the
// player, the property page before any core, play states, and what it answers when the code
// below a COM method throws.
#include <doctest/doctest.h>

#include <olectl.h>

#include <stdexcept>
#include <string>

#include "e2e/FakePlayerCore.h"
#include "engine/ConfigDialog.h"
#include "plugin/WmpPluginUI.h"
#include "plugin/Wmp_zimbler.h"
#include "support/CapturedLog.h"
#include "support/FakeQuestions.h"
#include "support/FakeRegistry.h"
#include "support/ZimblerProbe.h"
#include "ui/UiDriver.h"

namespace {

// A configuration dialog that only counts what the plug-in asks of it.
class CCountingDialog : public IConfigDialog {
  public:
    bool Exists() override { return m_created > 0; }
    void Show() override { ++m_shown; }
    bool Create(CZimbler&, WindowHandle) override {
        ++m_created;
        return true;
    }
    void Destroy() override { m_created = 0; }
    int m_created = 0;
    int m_shown = 0;
};

// The plug-in object as the class factory makes it, with seams the test watches: an empty
// registry (so the start-up opens the dialog, and makes no request), the questions and the
// dialog; a fault plan shared by the registry and the questions.
struct CPluginFixture {
    CFaults faults;
    CFakeRegistry registry;
    CFakeCredentials credentials;
    CFakeQuestions questions;
    CCountingDialog dialog;
    IWMPPluginUI* ui = nullptr;
    CWmp_zimbler* plugin = nullptr;

    CPluginFixture() {
        REQUIRE(CWmp_zimbler::CreateInstance(nullptr, IID_IWMPPluginUI,
                                             reinterpret_cast<void**>(&ui)) == S_OK);
        plugin = static_cast<CWmp_zimbler*>(ui);
        registry.faults = &faults;
        questions.faults = &faults;
        CPlatform& seams = CZimblerProbe::Platform(*plugin);
        seams.registry = &registry;
        seams.credentials = &credentials;
        seams.questions = &questions;
        seams.dialog = &dialog;
    }
    ~CPluginFixture() {
        if (ui) {
            ui->Release();
        }
        // The engine's own thread stops and deletes it, with the seams above.
        PumpUntil([] { return LiveThreadCount() == 0; }, 10000);
    }
    std::string CurrentTitle() { return CZimblerProbe::CurrentTrack(*plugin).title; }
    // SetCore, then the player's messages until the engine's start on its own thread has ended.
    HRESULT Start(IWMPCore* core) {
        HRESULT hr = ui->SetCore(core);
        CHECK(PumpUntil([this] { return plugin->StartResult() >= 0; }, 10000));
        Pump(50);  // the start's timer, which opens the dialog
        return hr;
    }
};

CFakeMedia* Item(const std::wstring& title) {
    return new CFakeMedia({{L"SourceURL", L"C:\\Music\\" + title + L".mp3"},
                           {L"Author", L"Band"},
                           {L"Title", title},
                           {L"Duration", L"240"}});
}

// A core that offers its events differently: no container, no IWMPEvents point, or a point
// whose Advise fails.
class CDiscreetCore : public CFakeCore {
  public:
    enum Kind { NoContainer, NoPoint, AdviseFails };
    explicit CDiscreetCore(Kind kind) : m_kind(kind) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (m_kind == NoContainer && object && IsEqualIID(iid, IID_IConnectionPointContainer)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return CFakeCore::QueryInterface(iid, object);
    }
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (m_kind == NoPoint) {
            *point = nullptr;
            return CONNECT_E_NOCONNECTION;
        }
        if (m_kind == AdviseFails) {
            *point = new CRefusingPoint(*this);
            return S_OK;
        }
        return CFakeCore::FindConnectionPoint(iid, point);
    }

  private:
    class CRefusingPoint : public CFakeConnectionPoint {
      public:
        using CFakeConnectionPoint::CFakeConnectionPoint;
        STDMETHODIMP Advise(IUnknown*, DWORD* cookie) override {
            *cookie = 0;
            return CONNECT_E_ADVISELIMIT;
        }
    };
    Kind m_kind;
};

// An item whose tags cannot be read without the reader throwing.
class CThrowingMedia : public CFakeMedia {
  public:
    CThrowingMedia() : CFakeMedia({}) {}
    STDMETHODIMP getItemInfo(BSTR, BSTR*) override { throw std::out_of_range("tags"); }
};

int ExceptionLines(const CCapturedLog& log, const std::string& module) {
    int count = 0;
    for (const std::string& line : log.Lines()) {
        count += line.find(module + "\t\tERROR - Exception occurred - ") == 0;
    }
    return count;
}

}  // namespace

TEST_CASE("SetCore without the player's events answers their failure and starts the engine") {
    const struct {
        CDiscreetCore::Kind kind;
        HRESULT expected;
    } rows[] = {
        {CDiscreetCore::NoContainer, E_NOINTERFACE},
        {CDiscreetCore::NoPoint, CONNECT_E_NOCONNECTION},
        {CDiscreetCore::AdviseFails, CONNECT_E_ADVISELIMIT},
    };
    for (const auto& row : rows) {
        const int kind = row.kind;
        CAPTURE(kind);
        CPluginFixture fixture;
        CDiscreetCore* core = new CDiscreetCore(row.kind);
        CHECK(fixture.Start(core) == row.expected);
        // Started all the same: no settings yet, so the dialog opened.
        CHECK(fixture.dialog.m_created == 1);
        core->SetMedia(Item(L"Unheard"));
        core->FirePlayStateChange(wmppsPlaying);
        CHECK(fixture.CurrentTitle().empty());
        CHECK(fixture.ui->SetCore(nullptr) == S_OK);
        core->Release();
    }
}

TEST_CASE("the property page before any core warns, keeps the window and answers S_OK") {
    CPluginFixture fixture;
    HWND window = reinterpret_cast<HWND>(0x1234);
    CHECK(fixture.ui->DisplayPropertyPage(window) == S_OK);
    REQUIRE(fixture.questions.asked.size() == 1);
    CHECK(fixture.questions.asked[0] ==
          "Harkvale: Cannot display config until plugin has been enabled");
    CHECK(fixture.questions.owner == nullptr);
    CHECK(fixture.questions.flags == (kMbOk | kMbIconWarning));
    CHECK(fixture.dialog.m_created == 0);
    CHECK(fixture.plugin->GetParentWindow() == window);
}

TEST_CASE("play states: which ones start a new play of the current item") {
    // After "Playing" of item A the player moves to item B; then these states come.
    // clang-format off
    const struct {
        std::vector<WMPPlayState> states;
        const char* played;
    } rows[] = {
        {{wmppsBuffering, wmppsPlaying},     "A"},
        {{wmppsPaused, wmppsPlaying},        "A"},
        {{wmppsWaiting, wmppsPlaying},       "A"},
        {{wmppsMediaEnded, wmppsPlaying},    "B"},
        {{wmppsTransitioning, wmppsPlaying}, "B"},
        {{wmppsStopped, wmppsPlaying},       "B"},
    };
    // clang-format on
    for (const auto& row : rows) {
        const int state = row.states[0];
        CAPTURE(state);
        CPluginFixture fixture;
        CFakeCore* core = new CFakeCore;
        REQUIRE(fixture.Start(core) == S_OK);
        core->SetMedia(Item(L"A"));
        core->FirePlayStateChange(wmppsPlaying);
        REQUIRE(fixture.CurrentTitle() == "A");
        core->SetMedia(Item(L"B"));
        for (WMPPlayState state : row.states) {
            core->FirePlayStateChange(state);
        }
        CHECK(fixture.CurrentTitle() == row.played);
        fixture.ui->SetCore(nullptr);
        core->Release();
    }
}

TEST_CASE("core, then null, then a core again: connected once each time, and plays go on") {
    CPluginFixture fixture;
    CFakeCore* core = new CFakeCore;
    CHECK(fixture.Start(core) == S_OK);
    CHECK(core->SinkCount() == 1);
    CHECK(fixture.ui->SetCore(nullptr) == S_OK);
    CHECK(core->SinkCount() == 0);
    CHECK(fixture.plugin->GetPlayerVersion().empty());
    CHECK(fixture.ui->SetCore(core) == S_OK);
    CHECK(core->SinkCount() == 1);
    CHECK(fixture.plugin->GetPlayerVersion() == "Windows Media Player 10.0.0.3646");
    // The second start shows the dialog the first one opened.
    CHECK(fixture.dialog.m_created == 1);
    CHECK(fixture.dialog.m_shown == 2);
    core->SetMedia(Item(L"Again"));
    core->FirePlayStateChange(wmppsPlaying);
    CHECK(fixture.CurrentTitle() == "Again");
    CHECK(fixture.ui->SetCore(nullptr) == S_OK);
    CHECK(core->SinkCount() == 0);
    core->Release();
}

TEST_CASE("a COM method whose work throws answers an error, logs it once, and the object goes on") {
    CCapturedLog log;
    CPluginFixture fixture;
    CFakeCore* core = new CFakeCore;

    // Out of memory while the start-up reads the settings, on the engine's thread: the player
    // never sees it.
    fixture.faults.ArmThrow("registry.OpenKey", 1, std::make_exception_ptr(std::bad_alloc()));
    CHECK(fixture.Start(core) == S_OK);
    CHECK(ExceptionLines(log, "CZimbler::StartZimbling") == 1);
    // Anything else while the warning box is raised.
    fixture.faults.ArmThrow("questions.ShowMessageBox", 1,
                            std::make_exception_ptr(std::out_of_range("box")));
    CHECK(fixture.ui->SetCore(nullptr) == S_OK);
    CHECK(fixture.ui->DisplayPropertyPage(nullptr) == E_UNEXPECTED);
    CHECK(ExceptionLines(log, "CWmp_zimbler::DisplayPropertyPage") == 1);
    // An event has no answer: it ends quietly.
    REQUIRE(fixture.Start(core) == S_OK);
    CHECK(core->SinkCount() == 1);
    CCapturedLog eventLog;  // the start-up opened the engine's own log
    core->SetMedia(new CThrowingMedia);
    core->FirePlayStateChange(wmppsPlaying);
    CHECK(ExceptionLines(eventLog, "CWmp_zimbler::PlayStateChange") == 1);

    // The object still works.
    core->FirePlayStateChange(wmppsStopped);
    core->SetMedia(Item(L"After"));
    core->FirePlayStateChange(wmppsPlaying);
    CHECK(fixture.CurrentTitle() == "After");
    CHECK(fixture.ui->SetCore(nullptr) == S_OK);
    core->Release();
}

TEST_CASE(
    "during the engine's start: the status says so, a play waits for it, and the property "
    "page opens once it has run") {
    // The start is held in the registry until the test lets it go on.
    struct CHoldingRegistry : CFakeRegistry {
        CEvent goOn;
        long OpenKey(const std::string& path, RegistryKeyHandle* key) override {
            goOn.Wait(10000);
            return CFakeRegistry::OpenKey(path, key);
        }
    } registry;
    CPluginFixture fixture;
    CZimblerProbe::Platform(*fixture.plugin).registry = &registry;
    // Settings stored: the dialog opens only because the property page was asked for.
    RegistryKeyHandle key = nullptr;
    registry.CreateKey(fixture.plugin->GetRegistryKey(), &key);
    registry.CloseKey(key);
    CFakeCore* core = new CFakeCore;
    CHECK(fixture.ui->SetCore(core) == S_OK);
    CHECK(fixture.plugin->StartResult() == -1);
    CHECK(fixture.plugin->GetStatusText().find("Conn. Status\tStarting") != std::string::npos);
    core->SetMedia(Item(L"Early"));
    core->FirePlayStateChange(wmppsPlaying);
    CHECK(fixture.ui->DisplayPropertyPage(nullptr) == S_OK);
    CHECK(fixture.dialog.m_created == 0);
    registry.goOn.Set();
    CHECK(PumpUntil([&] { return fixture.dialog.m_created == 1; }, 10000));
    // Watched from its start, once, with the settings the start read.
    CHECK(fixture.CurrentTitle() == "Early");
    CHECK(fixture.dialog.m_shown == 1);
    CHECK(fixture.ui->SetCore(nullptr) == S_OK);
    core->Release();
}
