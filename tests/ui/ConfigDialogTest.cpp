// The configuration dialog driven through window messages against a started engine.
#include <doctest/doctest.h>

#include <winsock2.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "UiDriver.h"
#include "UiFixture.h"
#include "diagnostics/Debug.h"
#include "support/ZimblerProbe.h"
#include "ui/DialogIds.h"
#include "win32/Utf8Text.h"

namespace {

// The digest the engine and the registry must hold after "hunter2" is typed into the password box
// and saved. It is compared byte for byte, so it must match the exact form in which the engine
// writes its digests.
const char kHunter2Digest[] = "2ab96390c7dbe3439de74d0c9b0b1767";
// The exact text of the box Save shows when the proxy is on and either the host is empty or the
// port is refused. The cases compare box.text with it, so any change of wording in the dialog must
// be made here too.
const char kProxyMessage[] = "You must enter a valid Server and a Port if you are using a Proxy.";
// Shown instead of the message above when proxy authentication is on and either the user name or
// the password is empty.
const char kProxyAuthMessage[] =
    "You must enter a Username and a Password if you are using Proxy Authentication.";

// Looks for text anywhere in the raw registry bytes as one unbroken run. It shows that neither the
// typed password nor its digest appears readable inside a protected value. An empty text matches
// at once, so it counts as found unless the bytes are empty too.
bool Contains(const std::vector<uint8_t>& bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// What the engine now keeps as its password. After a Save this is a digest, not the typed text.
std::string EnginePassword(CZimbler& engine) {
    return engine.GetSettings().password;
}

std::string EngineUsername(CZimbler& engine) {
    return engine.GetSettings().username;
}

// Read from a snapshot of the protocol state. The tests expect 1 to survive a Save that changes
// nothing, and 0 after the account is changed or cleared.
int HandshakeComplete(CZimbler& engine) {
    return engine.Snapshot().handshakeComplete;
}

// Forces the flag to 1 through the probe's locked edit. A later reading of 0 can then only come
// from the dialog resetting it.
void SetHandshakeComplete(CZimbler& engine) {
    CZimblerProbe::EditLocked(engine, [](ProtocolState& state) { state.handshakeComplete = 1; });
}

}  // namespace

// The fixture's stored account is alice with a stored password, which is where the "alice" and
// "PASSWORD" rows below come from. WS_EX_APPWINDOW gives the dialog its own taskbar button even
// though it has an owner.
TEST_CASE("the configuration dialog opens with the engine's settings in the template's controls") {
    CUiFixture fixture;
    HWND dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    CHECK(Text(dialog) == "Harkvale Config");
    CHECK(IsWindowVisible(dialog));
    CHECK((GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW) != 0);

    // Every control in tab order: id (-1 for none), class and text.
    const struct {
        // -1 accepts any control whose id has all 16 low bits set, which is the id static labels
        // carry.
        int id;
        const char* kind;
        // Null skips the text check. Control 3000's text is not compared.
        const char* text;
    } expected[] = {
        {1003, "Edit", "alice"},
        {1004, "Edit", "PASSWORD"},
        {1020, "Button", "Enable Plugin"},
        {1008, "Edit", ""},
        {1010, "Edit", "8080"},
        {1006, "Edit", ""},
        {1007, "Edit", ""},
        {4, "Button", "View Log File"},
        {3, "Button", "Help"},
        {2, "Button", "&Cancel"},
        {1, "Button", "&Save"},
        {-1, "Button", "Zimbler Authentication"},
        {-1, "Static", "Username"},
        {-1, "Static", "Password"},
        {-1, "Button", "Preferences"},
        {3000, "Static", nullptr},
        {3001, "Static", "Harkvale for WMP Version 1.1.9  Build 624"},
        {-1, "Button", "Submission Stats"},
        {3002, "Static", "1. \r\n2. \r\n3. \r\n4. \r\n5. \r\n"},
        {-1, "Static", "Username"},
        {-1, "Button", "Last Submitted Tracks"},
        {-1, "Static", "Password"},
        {-1, "Static", "Host"},
        {-1, "Static", "Port"},
        {-1, "Button", ""},
        {-1, "Button", ""},
        {3005, "Button", "Use Proxy Server"},
        {3006, "Button", "Use Proxy Authentication"},
        {3023, "Button", "Include / Exclude Dirs"},
        {1021, "Button", "Force Connection"},
        {1022, "Button", "Show Upgrade Messages"},
        {3024, "Button", "Clear User Details"},
        {-1, "Static", "Server"},
        {3025, "Edit", "127.0.0.1"},
        {3026, "Button", "Export unsent plays..."},
        {3028, "Button", "Send refused plays again"},
        {3029, "Static", "Empty: the Harkvale service"},
    };
    // The walk follows the children's z-order, which for a dialog built from a template is the
    // template's order. Adding, removing or moving a control in the template changes this walk,
    // and the list must follow it.
    HWND child = GetWindow(dialog, GW_CHILD);
    for (const auto& control : expected) {
        REQUIRE(child);
        // 32 characters is enough for every expected class name. GetClassNameA cuts a longer name
        // short, and the comparison would then fail.
        char kind[32] = "";
        GetClassNameA(child, kind, sizeof(kind));
        int id = GetDlgCtrlID(child);
        CAPTURE(control.id);
        // An unnamed control can come back as 0xFFFF or as -1. Masking with 0xFFFF turns both into
        // 0xFFFF, so either passes when -1 is expected.
        CHECK((id == control.id || (control.id == -1 && (id & 0xFFFF) == 0xFFFF)));
        CHECK(std::string(kind) == control.kind);
        if (control.text)
            CHECK(Text(child) == control.text);
        // After the last expected control this must be null. The check after the loop uses that to
        // catch any extra control.
        child = GetWindow(child, GW_HWNDNEXT);
    }
    CHECK(child == nullptr);

    // rfind from position 0 can only match at the start, so this is a prefix test: the first
    // status line must report an empty cache.
    CHECK(ItemText(dialog, IDC_CACHE_STATS).rfind("Cached Files\t0 (0 Bytes)\r\n", 0) == 0);
    CHECK(ItemText(dialog, IDC_CACHE_STATS).find("Playback State\tStopped\r\n") !=
          std::string::npos);
    // These are the fixture's defaults: the plugin is enabled, upgrade messages are shown and the
    // proxy is off.
    CHECK(IsChecked(dialog, IDC_ENABLE_PLUGIN));
    CHECK(IsChecked(dialog, IDC_SHOW_UPGRADE));
    CHECK_FALSE(IsChecked(dialog, IDC_USE_PROXY));
    // Without a proxy its fields are disabled; the password box never holds the digest.
    CHECK_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_PROXY_SERVER)));
    CHECK_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_PROXY_PASSWORD)));
    // ES_PASSWORD masks whatever the box holds, the placeholder included.
    CHECK((GetWindowLongA(GetDlgItem(dialog, IDC_PASSWORD), GWL_STYLE) & ES_PASSWORD) != 0);

    // The check only asks SaveScreenshot to report success for the dialog's bitmap.
    CHECK(SaveScreenshot(dialog, "config-dialog.bmp"));

    // A second opening only shows the open window.
    fixture.m_engine.Config();
    // Calling Config() while the dialog is open must reuse the same window. The window handle kept
    // by Harkvale() must still equal the first one.
    CHECK(Harkvale().GetWindow() == dialog);
    // Cancel destroys the window and also clears the handle Harkvale() holds, so the next
    // OpenConfig starts a new window.
    Click(dialog, IDCANCEL);
    CHECK_FALSE(IsWindow(dialog));
    CHECK(Harkvale().GetWindow() == nullptr);
}

TEST_CASE("the dialog is centred over its owner and kept inside the work area") {
    CUiFixture fixture;
    RECT work;
    // The work area of the primary monitor, taskbar excluded. Every placement tested below must
    // stay inside it.
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    const struct {
        RECT owner;
        int show;
        // True means the dialog's centre must match the owner's centre to within a pixel. The
        // false rows are measured against the work area instead.
        bool overOwner;
    } cases[] = {
        {{200, 150, 900, 750}, SW_SHOWNOACTIVATE, true},
        {{0, 0, 100, 100}, SW_SHOWNOACTIVATE, false},  // off the top left: pushed inside
        {{0, 0, 300, 300}, SW_HIDE, false},            // hidden owner: the work area's centre
    };
    for (const auto& c : cases) {
        // A bare STATIC popup stands in as owner at the row's screen rectangle. For example,
        // 200,150 to 900,750 makes a window 700 wide and 600 high.
        HWND owner = CreateWindowExA(0, "STATIC", "owner", WS_POPUP, c.owner.left, c.owner.top,
                                     c.owner.right - c.owner.left, c.owner.bottom - c.owner.top,
                                     nullptr, nullptr, nullptr, nullptr);
        // SW_HIDE leaves the owner invisible. The dialog must then ignore it and centre itself on
        // the work area.
        ShowWindow(owner, c.show);
        // The engine hands m_owner to the dialog as its owner. It is set back to null after the
        // loop so that later tests open without an owner.
        fixture.m_engine.m_owner = owner;
        HWND dialog = fixture.OpenConfig();
        REQUIRE(dialog);
        RECT placed;
        GetWindowRect(dialog, &placed);
        int width = placed.right - placed.left, height = placed.bottom - placed.top;
        CHECK(placed.left >= work.left);
        CHECK(placed.top >= work.top);
        CHECK(placed.right <= work.right);
        CHECK(placed.bottom <= work.bottom);
        if (c.overOwner) {
            // The owner's centre in the first row is (200+900)/2 = 550 across and (150+750)/2 =
            // 450 down. Both centres are halved with integer division, so one pixel of rounding is
            // allowed: the result must be 549 to 551.
            CHECK(abs((placed.left + width / 2) - (c.owner.left + c.owner.right) / 2) <= 1);
            CHECK(abs((placed.top + height / 2) - (c.owner.top + c.owner.bottom) / 2) <= 1);
        } else if (c.show == SW_HIDE) {
            CHECK(abs((placed.left + width / 2) - (work.left + work.right) / 2) <= 1);
        } else {
            // A dialog centred over a 100 by 100 owner at the origin would start left of and above
            // the work area. It must be pushed exactly onto the work area's top-left corner.
            CHECK(placed.left == work.left);
            CHECK(placed.top == work.top);
        }
        // The dialog closes before its owner is destroyed, so each row opens a fresh dialog
        // against its own owner.
        Click(dialog, IDCANCEL);
        DestroyWindow(owner);
    }
    fixture.m_engine.m_owner = nullptr;
}

TEST_CASE("Save stores a new password only as its digest, protected, and handshakes anew") {
    CUiFixture fixture;
    CZimbler& engine = fixture.m_engine;

    // Untouched, the placeholder keeps the stored digest and the handshake.
    HWND dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    CHECK(ItemText(dialog, IDC_PASSWORD) == "PASSWORD");
    // The flag is set before Save. If it still reads 1 afterwards, an untouched placeholder did
    // not restart the handshake.
    SetHandshakeComplete(engine);
    Click(dialog, IDOK);
    CHECK_FALSE(IsWindow(dialog));
    // The engine keeps the fixture's stored digest, kSecretDigest, and not the word in the box.
    CHECK(EnginePassword(engine) == kSecretDigest);
    CHECK(HandshakeComplete(engine) == 1);
    // The older plain value went back protected.
    StoredValue stored = ReadStored("password");
    // Three checks together: the value is REG_BINARY, the digest does not show in its raw bytes,
    // and Unprotected gets the exact digest back.
    CHECK(stored.type == REG_BINARY);
    CHECK_FALSE(Contains(stored.bytes, kSecretDigest));
    CHECK(Unprotected(stored) == kSecretDigest);

    // A new account: the digest of the typed password, never the password.
    dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    // A new username together with a typed password makes a new account, so the handshake flag
    // must drop to 0 below.
    SetItemText(dialog, IDC_USERNAME, "bob");
    SetItemText(dialog, IDC_PASSWORD, "hunter2");
    Click(dialog, IDOK);
    CHECK(EngineUsername(engine) == "bob");
    CHECK(EnginePassword(engine) == kHunter2Digest);
    CHECK(HandshakeComplete(engine) == 0);
    CHECK(StoredText("username") == "bob");
    stored = ReadStored("password");
    CHECK(stored.type == REG_BINARY);
    // Neither the typed password nor its digest may appear in the raw bytes. Only unprotecting
    // them gives the digest.
    CHECK_FALSE(Contains(stored.bytes, "hunter2"));
    CHECK_FALSE(Contains(stored.bytes, kHunter2Digest));
    CHECK(Unprotected(stored) == kHunter2Digest);
    std::string log;
    {
        // The whole debug log is read in 4 KB binary chunks. The loop stops when fread returns 0,
        // at the end of the file or on an error.
        FILE* file = std::fopen((fixture.m_dataDir + "Harkvale.log.txt").c_str(), "rb");
        REQUIRE(file);
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
            log.append(buffer, got);
        std::fclose(file);
    }
    // The typed password must never reach the log, not even through debug lines written during
    // Save.
    CHECK(log.find("hunter2") == std::string::npos);

    // Reopened, the box shows the placeholder again, not the digest.
    dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    CHECK(ItemText(dialog, IDC_PASSWORD) == "PASSWORD");
    Click(dialog, IDCANCEL);
}

TEST_CASE("typing the placeholder with no stored password leaves the password empty") {
    // false builds the fixture without a stored password, so the box opens empty instead of
    // holding the placeholder.
    CUiFixture fixture(false);
    HWND dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    CHECK(ItemText(dialog, IDC_PASSWORD) == "");
    SetItemText(dialog, IDC_USERNAME, "carol");
    // Typed by hand with no stored password behind it, the placeholder word must not be saved as a
    // password: the engine's password stays empty.
    SetItemText(dialog, IDC_PASSWORD, "PASSWORD");
    Click(dialog, IDOK);
    CHECK(EngineUsername(fixture.m_engine) == "carol");
    CHECK(EnginePassword(fixture.m_engine) == "");

    // Fields are read with room for 259 characters.
    dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    // 300 'u's go in and exactly 259 come out. The rest is dropped with no message.
    SetItemText(dialog, IDC_USERNAME, std::string(300, 'u'));
    Click(dialog, IDOK);
    CHECK(EngineUsername(fixture.m_engine) == std::string(259, 'u'));
}

TEST_CASE("the proxy checks block Save and keep the window open with the input in place") {
    // Each row gives what to type and which message Save must show, or null when the row saves.
    // The refused ports are 0, -3, abc, 65536 and 99999999999, a number too large for 32 bits. The
    // accepted edges are 1 and 65535. With the proxy off, even "abc" as the port is saved.
    const struct {
        bool useProxy;
        const char* host;
        const char* port;
        bool useAuth;
        const char* user;
        const char* pass;
        const char* message;  // null: saved
    } cases[] = {
        {true, "", "8080", false, "", "", kProxyMessage},
        {true, "proxy.test", "0", false, "", "", kProxyMessage},
        {true, "proxy.test", "-3", false, "", "", kProxyMessage},
        {true, "proxy.test", "abc", false, "", "", kProxyMessage},
        {true, "proxy.test", "65536", false, "", "", kProxyMessage},
        {true, "proxy.test", "99999999999", false, "", "", kProxyMessage},
        {true, "proxy.test", "3128", true, "", "pw", kProxyAuthMessage},
        {true, "proxy.test", "3128", true, "user", "", kProxyAuthMessage},
        {false, "", "abc", false, "", "", nullptr},
        {true, "proxy.test", "3128", true, "user", "pw", nullptr},
        {true, "proxy.test", "1", false, "", "", nullptr},
        {true, "proxy.test", "65535", false, "", "", nullptr},
    };
    for (const auto& c : cases) {
        CAPTURE(c.host);
        CAPTURE(c.port);
        // Each row gets a fresh fixture, so the engine and the registry start from alice with no
        // proxy port every time.
        CUiFixture fixture;
        HWND dialog = fixture.OpenConfig();
        REQUIRE(dialog);
        // Both boxes start unchecked and a click ticks them. The enable checks below confirm that
        // the port box follows the proxy box and the user box follows authentication.
        if (c.useProxy)
            Click(dialog, IDC_USE_PROXY);
        if (c.useAuth)
            Click(dialog, IDC_USE_PROXY_AUTH);
        CHECK(IsWindowEnabled(GetDlgItem(dialog, IDC_PROXY_PORT)) == c.useProxy);
        CHECK(IsWindowEnabled(GetDlgItem(dialog, IDC_PROXY_USER)) == c.useAuth);
        // Text is typed even into disabled boxes. The proxy-off row therefore still carries values
        // that Save has to ignore.
        SetItemText(dialog, IDC_PROXY_SERVER, c.host);
        SetItemText(dialog, IDC_PROXY_PORT, c.port);
        SetItemText(dialog, IDC_PROXY_USER, c.user);
        SetItemText(dialog, IDC_PROXY_PASSWORD, c.pass);
        SetItemText(dialog, IDC_USERNAME, "changed");
        // AnswerBox makes the click and answers any message box with IDOK so that its modal loop
        // returns. box reports whether a box appeared, its text and whether it had an icon.
        SeenBox box = AnswerBox(IDOK, [&] { Click(dialog, IDOK); });
        if (c.message) {
            CHECK(box.shown);
            CHECK(box.text == c.message);
            CHECK(box.hasIcon);
            // A blocked Save writes nothing: the engine keeps alice, useproxy stays 0 and no
            // proxyport value exists at all.
            CHECK(EngineUsername(fixture.m_engine) == "alice");
            CHECK(fixture.m_engine.GetSettings().useProxy == 0);
            CHECK_FALSE(ReadStored("proxyport").present);
            // Everything typed is still there to be put right.
            REQUIRE(IsWindow(dialog));
            CHECK(ItemText(dialog, IDC_USERNAME) == "changed");
            CHECK(ItemText(dialog, IDC_PROXY_SERVER) == c.host);
            CHECK(ItemText(dialog, IDC_PROXY_PORT) == c.port);
            CHECK(ItemText(dialog, IDC_PROXY_USER) == c.user);
            CHECK(ItemText(dialog, IDC_PROXY_PASSWORD) == c.pass);
            CHECK(IsChecked(dialog, IDC_USE_PROXY) == c.useProxy);
            CHECK(IsChecked(dialog, IDC_USE_PROXY_AUTH) == c.useAuth);
            // The failed Save left the dialog open, so it is cancelled here. The IsWindow check
            // after the branch then holds on both paths.
            Click(dialog, IDCANCEL);
        } else {
            CHECK_FALSE(box.shown);
            CHECK(EngineUsername(fixture.m_engine) == "changed");
            // Left off, "useproxy" is not written: a value missing reads as off.
            CHECK(StoredDword("useproxy", 0) == (c.useProxy ? 1u : 0u));
            // With the proxy off, proxyport must read 0 even though "abc" was typed. With the
            // proxy on it holds the typed number, for example 3128 or 65535.
            CHECK(StoredDword("proxyport") == (c.useProxy ? std::stoul(c.port) : 0u));
            if (c.useAuth)
                CHECK(Unprotected(ReadStored("proxypass")) == "pw");
        }
        CHECK_FALSE(IsWindow(dialog));
    }
}

TEST_CASE("Save stores each checkbox and proxy field in its registry value") {
    const struct {
        int id;
        const char* typed;  // null: a checkbox, clicked once
        const char* name;
    } fields[] = {
        {IDC_ENABLE_PLUGIN, nullptr, "pluginenabled"},
        {IDC_FORCE_CONNECTION, nullptr, "forceconnection"},
        {IDC_SHOW_UPGRADE, nullptr, "showupgradeinfo"},
        {IDC_USE_PROXY, nullptr, "useproxy"},
        {IDC_USE_PROXY_AUTH, nullptr, "useproxyauth"},
        {IDC_PROXY_SERVER, "proxy.example.net", "proxyserver"},
        {IDC_PROXY_PORT, "3129", "proxyport"},
        {IDC_PROXY_USER, "DOMAIN\\firstname.lastname", "proxyuser"},
        {IDC_PROXY_PASSWORD, "proxy secret", "proxypass"},
    };
    // Each field gets a fresh fixture, so each row changes exactly one stored value from the
    // defaults.
    for (const auto& field : fields) {
        CAPTURE(field.name);
        CUiFixture fixture;
        HWND dialog = fixture.OpenConfig();
        REQUIRE(dialog);
        // Proxy fields that pass the checks, so that the field alone decides what changes.
        SetItemText(dialog, IDC_PROXY_SERVER, "proxy.test");
        SetItemText(dialog, IDC_PROXY_PORT, "3128");
        SetItemText(dialog, IDC_PROXY_USER, "user");
        SetItemText(dialog, IDC_PROXY_PASSWORD, "pw");
        bool checked = false;
        if (field.typed) {
            // For typed fields both proxy boxes are ticked so that the field is enabled and
            // counts. The field's own text then replaces the valid value typed above.
            Click(dialog, IDC_USE_PROXY);
            Click(dialog, IDC_USE_PROXY_AUTH);
            SetItemText(dialog, field.id, field.typed);
        } else {
            // The authentication box is only enabled while the proxy is on, so the proxy box is
            // ticked first. For the other checkboxes the proxy stays off.
            if (field.id == IDC_USE_PROXY_AUTH)
                Click(dialog, IDC_USE_PROXY);
            // The stored state must be the opposite of the starting one. pluginenabled starts
            // checked, so it must be stored as 0. useproxy starts unchecked, so it must be stored
            // as 1.
            checked = !IsChecked(dialog, field.id);
            Click(dialog, field.id);
            CHECK(IsChecked(dialog, field.id) == checked);
        }
        SeenBox box = AnswerBox(IDOK, [&] { Click(dialog, IDOK); });
        CHECK_FALSE(box.shown);
        CHECK_FALSE(IsWindow(dialog));
        if (!field.typed) {
            CHECK(StoredDword(field.name) == (checked ? 1u : 0u));
        } else if (field.id == IDC_PROXY_PORT) {
            CHECK(StoredDword(field.name) == 3129u);
        } else if (field.id == IDC_PROXY_PASSWORD) {
            CHECK(ReadStored(field.name).type == REG_BINARY);
            CHECK(Unprotected(ReadStored(field.name)) == field.typed);
        } else {
            CHECK(StoredText(field.name) == field.typed);
        }
    }
}

TEST_CASE("typed keys: a 60-character proxy user, host and password are kept whole") {
    // A 7-character prefix plus 53 letters makes 60. The backslash checks that a typed one is
    // kept.
    const std::string typed = "DOMAIN\\" + std::string(53, 'n');  // 60 characters
    CUiFixture fixture;
    HWND dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    Click(dialog, IDC_USE_PROXY);
    Click(dialog, IDC_USE_PROXY_AUTH);
    for (int id : {IDC_PROXY_SERVER, IDC_PROXY_USER, IDC_PROXY_PASSWORD}) {
        CAPTURE(id);
        HWND box = GetDlgItem(dialog, id);
        // Focus is given so the edit takes each WM_CHAR as a key typed. Unlike SetItemText, these
        // messages are subject to any length limit set on the edit.
        SetFocus(box);
        for (char c : typed)
            SendMessageA(box, WM_CHAR, static_cast<unsigned char>(c), 1);
        CHECK(ItemText(dialog, id) == typed);
    }
    Click(dialog, IDCANCEL);
}

TEST_CASE("Clear User Details empties the account in engine and registry and stays open") {
    SUBCASE("with valid proxy settings") {
        CUiFixture fixture;
        HWND dialog = fixture.OpenConfig();
        REQUIRE(dialog);
        SetHandshakeComplete(fixture.m_engine);
        // Clearing runs the proxy checks first. With valid settings no box appears and the dialog
        // stays open.
        SeenBox box = AnswerBox(IDOK, [&] { Click(dialog, IDC_CLEAR_USER); });
        CHECK_FALSE(box.shown);
        CHECK(IsWindow(dialog));
        CHECK(ItemText(dialog, IDC_USERNAME) == "");
        CHECK(ItemText(dialog, IDC_PASSWORD) == "");
        CHECK(EngineUsername(fixture.m_engine) == "");
        CHECK(EnginePassword(fixture.m_engine) == "");
        CHECK(HandshakeComplete(fixture.m_engine) == 0);
        CHECK(StoredText("username") == "");
        // The password value is rewritten, not deleted: it is present with zero bytes.
        StoredValue password = ReadStored("password");
        CHECK(password.present);
        CHECK(password.bytes.empty());
        // Typing the placeholder afterwards must not bring the cleared password back.
        SetItemText(dialog, IDC_PASSWORD, "PASSWORD");
        // The engine's password must still be empty after this Save.
        Click(dialog, IDOK);
        CHECK(EnginePassword(fixture.m_engine) == "");
    }
    SUBCASE("with invalid proxy settings") {
        CUiFixture fixture;
        HWND dialog = fixture.OpenConfig();
        REQUIRE(dialog);
        Click(dialog, IDC_USE_PROXY);
        // With the proxy on and an empty server the checks fail. Clear then shows the proxy
        // message and leaves the engine and the registry untouched, although the username box has
        // already been emptied.
        SetItemText(dialog, IDC_PROXY_SERVER, "");
        SeenBox box = AnswerBox(IDOK, [&] { Click(dialog, IDC_CLEAR_USER); });
        CHECK(box.text == kProxyMessage);
        CHECK(IsWindow(dialog));
        CHECK(ItemText(dialog, IDC_USERNAME) == "");
        CHECK(EngineUsername(fixture.m_engine) == "alice");
        CHECK(EnginePassword(fixture.m_engine) == kSecretDigest);
        CHECK(StoredText("username") == "alice");
        Click(dialog, IDCANCEL);
    }
}

TEST_CASE("Enable Plugin acts at once; Cancel keeps that and writes nothing") {
    CUiFixture fixture;
    HWND dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    // The click turns the engine's enabled setting off at once, before any Save.
    Click(dialog, IDC_ENABLE_PLUGIN);
    CHECK(fixture.m_engine.GetSettings().enabled == 0);
    SetItemText(dialog, IDC_USERNAME, "mallory");
    Click(dialog, IDCANCEL);
    CHECK_FALSE(IsWindow(dialog));
    CHECK(fixture.m_engine.GetSettings().enabled == 0);
    CHECK(EngineUsername(fixture.m_engine) == "alice");
    // No pluginenabled value exists, and the registry's username is still alice.
    CHECK_FALSE(ReadStored("pluginenabled").present);
    CHECK(StoredText("username") == "alice");

    // Reopened, the box shows the engine's state, and Save stores it.
    dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    CHECK_FALSE(IsChecked(dialog, IDC_ENABLE_PLUGIN));
    // The status text reflects the disabled engine.
    CHECK(ItemText(dialog, IDC_CACHE_STATS).find("Conn. Status\tDisabled") != std::string::npos);
    Click(dialog, IDC_ENABLE_PLUGIN);
    CHECK(fixture.m_engine.GetSettings().enabled == 1);
    // Save writes the engine's current state, which is 1 after the second click.
    Click(dialog, IDOK);
    CHECK(StoredDword("pluginenabled") == 1u);
}

TEST_CASE("Help opens the page beside the plug-in and View Log File the debug log") {
    CUiFixture fixture;
    HWND dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    // Both clicks are recorded in m_questions.m_opened in click order, Help first.
    Click(dialog, IDC_HELP_BUTTON);
    Click(dialog, IDC_VIEW_LOG);
    REQUIRE(fixture.m_questions.m_opened.size() == 2);
    CHECK(fixture.m_questions.m_opened[0] == fixture.m_workingDir + "harkvale.html");
    CHECK(fixture.m_questions.m_opened[1] == Debug().GetFileName());
    CHECK(Debug().GetFileName() == fixture.m_dataDir + "Harkvale.log.txt");
    Click(dialog, IDCANCEL);

    // Without a working folder there is no page to open: a warning, and no relative path.
    CZimblerProbe::SetFolders(fixture.m_engine, "", CZimblerProbe::DataDir(fixture.m_engine));
    dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    SeenBox box = AnswerBox(IDOK, [&] { Click(dialog, IDC_HELP_BUTTON); });
    CHECK(box.text == "No help file is currently available.");
    CHECK(box.hasIcon);
    // The count is still 2: Help opened nothing.
    CHECK(fixture.m_questions.m_opened.size() == 2);
    Click(dialog, IDCANCEL);
}

TEST_CASE("the dialog lets go of the engine with its window") {
    CUiFixture fixture;
    REQUIRE(fixture.OpenConfig());
    CHECK(Harkvale().m_engine == &fixture.m_engine);
    fixture.m_engine.StopZimbling();  // the plug-in's final release closes the window
    // Closing the window also drops the dialog's pointer to the engine, so no pointer to it
    // remains after StopZimbling.
    CHECK_FALSE(Harkvale().Exists());
    CHECK(Harkvale().m_engine == nullptr);
}

TEST_CASE("the status box shows a submitted play within five seconds") {
    CUiFixture fixture;
    CUiEngine& engine = fixture.m_engine;
    HWND dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    TrackInfo track = {};
    std::strcpy(track.path, "C:\\Music\\Quiet Song.mp3");
    std::strcpy(track.artist, "The Testers");
    std::strcpy(track.title, "Quiet Song");
    std::strcpy(track.album, "Fixtures");
    track.duration = 30;  // one tick of playing counts
    engine.m_track = track;
    engine.m_playing = 1;
    // One play start and one timer tick are enough to put the play into the engine's list of last
    // submissions.
    engine.OnTrackPlay();
    engine.TimerCallback();
    REQUIRE(engine.GetLastSubmissionsText().find("Quiet Song") != std::string::npos);
    // The dialog has not refreshed yet, so its box must still lack the title.
    CHECK(ItemText(dialog, IDC_LAST_SUBMITTED).find("Quiet Song") == std::string::npos);

    // PumpUntil handles messages until the test holds or 5500 ms pass. That leaves 500 ms of slack
    // over a five-second refresh.
    DWORD start = GetTickCount();
    CHECK(PumpUntil(
        [&] {
            return ItemText(dialog, IDC_LAST_SUBMITTED) ==
                   "1. The Testers - Quiet Song (Fixtures)\r\n2. \r\n3. \r\n4. \r\n5. \r\n";
        },
        5500));
    CHECK(GetTickCount() - start <= 5500);
    // The play stays in the cache until it is sent, so the count reads 1.
    CHECK(ItemText(dialog, IDC_CACHE_STATS).rfind("Cached Files\t1 (", 0) == 0);
    Click(dialog, IDCANCEL);
}

namespace {

// A listening socket on port 80 of a loopback address: where a handshake arrives.
class CListener {
  public:
    // Starts Winsock 2.2 and binds a TCP socket to port 80 on the given address. Listening() is
    // false if bind or listen fails, for example when the port is already taken. The destructor
    // pairs WSAStartup with WSACleanup whether or not setup worked.
    explicit CListener(const char* address) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(80);
        at.sin_addr.s_addr = inet_addr(address);
        m_listening = bind(m_socket, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 &&
                      listen(m_socket, 1) == 0;
    }
    ~CListener() {
        closesocket(m_socket);
        WSACleanup();
    }
    bool Listening() const { return m_listening; }
    // The first line of the first request that comes within `milliseconds`; empty for none.
    std::string RequestLine(DWORD milliseconds) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_socket, &readable);
        // The wait is split into seconds and microseconds. 10000 ms gives 10 s and 0 µs; 1500 ms
        // would give 1 s and 500000 µs.
        timeval wait = {LONG(milliseconds / 1000), LONG(milliseconds % 1000 * 1000)};
        // Only 1 means a connection is waiting to be accepted. A timeout (0) and a failure
        // (SOCKET_ERROR) both give an empty result. Winsock ignores the first argument.
        if (select(0, &readable, nullptr, nullptr, &wait) != 1)
            return "";
        SOCKET client = accept(m_socket, nullptr, nullptr);
        std::string text;
        char chunk[512];
        int got;
        // Reading stops once a CRLF has arrived, or when the peer closes or an error occurs. The
        // request line may arrive split over several recv calls.
        while (text.find("\r\n") == std::string::npos &&
               (got = recv(client, chunk, sizeof(chunk), 0)) > 0)
            text.append(chunk, got);
        closesocket(client);
        // Without a CRLF, find returns npos and substr keeps everything that was read.
        return text.substr(0, text.find("\r\n"));
    }

  private:
    SOCKET m_socket = INVALID_SOCKET;
    bool m_listening = false;
};

}  // namespace

TEST_CASE("the Server box takes a host the plug-in can use, and the next handshake goes there") {
    CUiFixture fixture;
    HWND dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    CHECK(ItemText(dialog, IDC_SERVER) == "127.0.0.1");
    // What the plug-in cannot honour is refused with a message, and the window stays open.
    SetItemText(dialog, IDC_SERVER, "https://127.0.0.222/hs?x=1");
    SeenBox box = AnswerBox(IDOK, [&] { Click(dialog, IDOK); });
    CHECK(box.text.rfind("The Server must be a host name", 0) == 0);
    CHECK(box.hasIcon);
    CHECK(IsWindow(dialog));
    CHECK(StoredText("submithost") == "127.0.0.1");

    CListener listener("127.0.0.222");
    REQUIRE(listener.Listening());
    SetItemText(dialog, IDC_SERVER, " http://127.0.0.222/ ");
    // A machine without a network card has no connection otherwise.
    if (!IsChecked(dialog, IDC_FORCE_CONNECTION))
        Click(dialog, IDC_FORCE_CONNECTION);
    Click(dialog, IDOK);
    CHECK_FALSE(IsWindow(dialog));
    CHECK(StoredText("submithost") == "127.0.0.222");
    CHECK(fixture.m_engine.GetStatusText().find("Conn. Status\tHandshaking Soon (127.0.0.222)") !=
          std::string::npos);
    // The handshake connects to port 80 of the new host. The request line the listener receives
    // within ten seconds must begin with the handshake query.
    CZimblerProbe::DoHandshake(fixture.m_engine);
    CHECK(listener.RequestLine(10000).rfind("GET /?hs=true&p=1.1&v=", 0) == 0);

    // An empty box is the default service again.
    dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    CHECK(ItemText(dialog, IDC_SERVER) == "127.0.0.222");
    SetItemText(dialog, IDC_SERVER, "");
    Click(dialog, IDOK);
    CHECK(StoredText("submithost") == "");
    // An empty box stores an empty submithost, and the engine goes back to
    // ZIMBLER_DEFAULT_SUBMIT_HOST.
    CHECK(fixture.m_engine.Snapshot().submitHost == ZIMBLER_DEFAULT_SUBMIT_HOST);
}

TEST_CASE(
    "Export unsent plays writes the cached plays and those set aside, and keeps the cache; Send "
    "refused plays again puts those set aside back into it") {
    CUiFixture fixture;
    CZimbler& engine = fixture.m_engine;
    CSubmission play;
    // The artist holds a byte above 127. The export must write it as the two UTF-8 bytes C3 B6
    // seen in the expected text.
    play.Set("Mot\xF6rfolk", "A & B", "Live", "215", "C:\\Music\\a.mp3", "");
    play.SetPlayedNow();
    REQUIRE(CZimblerProbe::Cache(engine).AddSubmission(play));
    const std::string refused = CZimblerProbe::DataDir(engine) + "refused.txt";
    {
        // One play set aside: tab-separated fields, the service's reason as the last field, ended
        // by CRLF.
        std::ofstream out(refused, std::ios::binary | std::ios::trunc);
        out << "Old\tSong\t\t200\t2026-01-01 10:00:00\tC:\\Music\\b.mp3\tSubmitted track has "
               "timestamp in the future\r\n";
    }
    const std::string path = fixture.m_workingDir + "exported.txt";
    // The file is deleted first, so anything read later can only come from this export.
    DeleteFileA(path.c_str());
    HWND dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    // WithModal waits for a modal window with this title, fills it through the callback and
    // reports whether it appeared. The last callback is the click that opens it.
    const bool shown = WithModal(
        "Export unsent plays",
        [&](HWND save) {
            // The file name box: cmb13 in Windows' own dialog, edt1 in Wine's.
            SetDlgItemTextA(save, 0x47c, path.c_str());
            SetDlgItemTextA(save, 0x480, path.c_str());
            // The OK is posted rather than sent, so the save dialog's own loop handles it once the
            // file name is in place.
            PostMessageA(save, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(save, IDOK)));
        },
        [&] { Click(dialog, IDC_EXPORT_PLAYS); });
    REQUIRE(shown);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The expected file is a header, then the cached play with an empty refused column, then the
    // refused play as it stood in refused.txt.
    CHECK(text ==
          "Artist\tTitle\tAlbum\tLength\tTime played (UTC)\tFile\tRefused by the service\r\n"
          "Mot\xC3\xB6rfolk\tA & B\tLive\t215\t" +
              play.GetPlayedAt() +
              "\tC:\\Music\\a.mp3\t\r\n"
              "Old\tSong\t\t200\t2026-01-01 10:00:00\tC:\\Music\\b.mp3\tSubmitted track has "
              "timestamp in the future\r\n");
    // Exporting does not empty the cache.
    CHECK(CZimblerProbe::Cache(engine).GetCount() == 1);
    CHECK(IsWindow(dialog));

    // Sent again: the play set aside joins the cache, and refused.txt goes.
    Click(dialog, IDC_SEND_REFUSED);
    REQUIRE(CZimblerProbe::Cache(engine).GetCount() == 2);
    CHECK(CZimblerProbe::Cache(engine).GetAt(1).GetTitle() == "Song");
    CHECK(GetFileAttributesA(refused.c_str()) == INVALID_FILE_ATTRIBUTES);
    CHECK(ItemText(dialog, IDC_CACHE_STATS).find("Cached Files\t2 (") == 0);
    // With refused.txt gone, no warning line is left in the status.
    CHECK(ItemText(dialog, IDC_CACHE_STATS).find("Warning") == std::string::npos);
    Click(dialog, IDCANCEL);
    DeleteFileA(refused.c_str());
}

TEST_CASE("Export unsent plays writes to a folder named in letters the ANSI code page lacks") {
    CUiFixture fixture;
    CSubmission play;
    play.Set("Artist", "Title", "", "215", "C:\\Music\\a.mp3", "");
    play.SetPlayedNow();
    REQUIRE(CZimblerProbe::Cache(fixture.m_engine).AddSubmission(play));
    // Cyrillic and Chinese: Wine's code page 1252 has neither.
    const std::wstring folder =
        Utf8ToWide(fixture.m_workingDir) + L"\u0414\u0430\u043d\u043d\u044b\u0435 \u6570\u636e";
    const std::wstring path = folder + L"\\exported.txt";
    CreateDirectoryW(folder.c_str(), nullptr);
    DeleteFileW(path.c_str());
    HWND dialog = fixture.OpenConfig();
    REQUIRE(dialog);
    // A file that cannot be written is told in a message box: answered, so the test goes on.
    bool shown = false;
    // Any failure box is answered with IDOK so that the test can go on. The check below then fails
    // if a box appeared.
    const SeenBox failure = AnswerBox(IDOK, [&] {
        shown = WithModal(
            "Export unsent plays",
            [&](HWND save) {
                // The wide call keeps the letters outside the ANSI code page. An ANSI call could
                // not carry them.
                SetDlgItemTextW(save, 0x47c, path.c_str());
                SetDlgItemTextW(save, 0x480, path.c_str());
                PostMessageA(save, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(save, IDOK)));
            },
            [&] { Click(dialog, IDC_EXPORT_PLAYS); });
    });
    REQUIRE(shown);
    CHECK_FALSE(failure.shown);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    CHECK(attributes != INVALID_FILE_ATTRIBUTES);
    CHECK(IsWindow(dialog));
    Click(dialog, IDCANCEL);
    DeleteFileW(path.c_str());
    RemoveDirectoryW(folder.c_str());
}

namespace {

// The size of `text` as the static control draws it: its font, word wrap, tabs expanded, in the
// width of its client area.
SIZE DrawnSize(HWND control, const std::string& text) {
    RECT client;
    GetClientRect(control, &client);
    // The control's own font is selected into the DC, since the DC's default font would measure
    // differently. The old object is put back before the DC is released.
    HDC dc = GetDC(control);
    HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(control, WM_GETFONT, 0, 0)));
    // DT_CALCRECT measures without drawing. Starting from the client's width and zero height,
    // DrawTextA grows drawn to the size the wrapped text needs.
    RECT drawn = {0, 0, client.right, 0};
    DrawTextA(dc, text.c_str(), -1, &drawn, DT_CALCRECT | DT_LEFT | DT_WORDBREAK | DT_EXPANDTABS);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return {drawn.right, drawn.bottom};
}

}  // namespace

TEST_CASE("every warning the status can show is drawn whole inside the status box") {
    // The longest lines above the warnings (a play that does not count, a disconnection, a
    // reason from the service), and those of a player that sends.
    const std::string longest =
        "Cached Files\t1000 (784KB) Waiting for connection...\r\n"
        "Playback State\tPlaying (Invalid - Directory not included)\r\n"
        "Submit Interval\t0\r\nConn. Status\tDisconnected - Server is currently "
        "unavailable\r\nLast Response\tFAILED\r\nLast Message\tPlugin bug: Not all request "
        "variables are set";
    const std::string connected =
        "Cached Files\t3 (2KB) Sending on next pass\r\nPlayback State\tPlaying (Submitting in "
        "80s)\r\nSubmit Interval\t1\r\nConn. Status\tConnected\r\nLast Response\tOK\r\nLast "
        "Message\t";
    const std::string refused =
        "\r\nWarning\tThe service refuses 999 plays: Submitted track has timestamp in the future";
    const std::string clock =
        "\r\nWarning\tYour computer's clock is 1440 minutes behind: the service may refuse plays";
    // Each warning as the engine words it, with long but real values; the last case shows two.
    const struct {
        // A reference to one of the shared strings above. Those strings outlive the array, so no
        // copy is needed.
        const std::string& above;
        std::string warning;
    } cases[] = {
        {longest, "\r\nWarning\tPlays are being lost: the cache is full"},
        {longest, "\r\nWarning\tPlays are being lost: caching is off"},
        {longest, "\r\nWarning\tUnsent plays can't be saved to disk"},
        {longest, "\r\nWarning\tThe service refuses every play: Server is currently unavailable"},
        {longest, refused},
        {longest, clock},
        {longest,
         "\r\nWarning\tThe certificate of stats.example.org was refused: revocation "
         "could not be checked"},
        {connected, refused + clock},
    };
    // One fixture serves every row. Each dialog is opened and cancelled in turn.
    CUiFixture fixture;
    int shot = 0;
    for (const auto& c : cases) {
        const std::string status = c.above + c.warning;
        CAPTURE(status);
        HWND dialog = fixture.OpenConfig();
        REQUIRE(dialog);
        // The window's refresh (its timer 1, every five seconds) would put the engine's own
        // status back while a slow machine measures and captures this one.
        REQUIRE(KillTimer(dialog, 1));
        SetDlgItemTextA(dialog, IDC_CACHE_STATS, status.c_str());
        HWND box = GetDlgItem(dialog, IDC_CACHE_STATS);
        RECT client;
        GetClientRect(box, &client);
        const SIZE drawn = DrawnSize(box, status);
        // Width can only exceed the client when a single word is longer than a line. Height fails
        // when the wrapped block loses its last lines at the bottom.
        CHECK(drawn.cx <= client.right);
        CHECK(drawn.cy <= client.bottom);
        CHECK(SaveScreenshot(dialog, "status-warning-" + std::to_string(++shot) + ".bmp"));
        // What the picture shows is that text, not a refreshed one.
        CHECK(ItemText(dialog, IDC_CACHE_STATS) == status);
        Click(dialog, IDCANCEL);
    }

    // The pictures of docs/: the window as a listener sees it, the Server box left empty for the
    // Harkvale service, without and with a warning.
    const std::string ahead =
        "\r\nWarning\tYour computer's clock is 12 minutes ahead: the service may refuse plays";
    // Two passes: no warning, then the clock warning. Each pass saves its own picture.
    for (const std::string& warning : {std::string(), ahead}) {
        HWND dialog = fixture.OpenConfig();
        REQUIRE(dialog);
        // The box is emptied, as it looks when the default service is used.
        SetItemText(dialog, IDC_SERVER, "");
        REQUIRE(KillTimer(dialog, 1));
        // The status is set by hand after the timer is killed, so the picture shows this text and
        // not a refreshed one.
        SetDlgItemTextA(dialog, IDC_CACHE_STATS, (connected + warning).c_str());
        CHECK(SaveScreenshot(
            dialog, warning.empty() ? "config-dialog-listener.bmp" : "config-dialog-warning.bmp"));
        Click(dialog, IDCANCEL);
    }
}
