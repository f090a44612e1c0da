// CHarkvale: the configuration dialog's opening, live texts, commands and Save.
#include "ui/Harkvale.h"

#include <commdlg.h>

#include <climits>
#include <cstdlib>
#include <cwchar>
#include <utility>

#include "diagnostics/CatchAll.h"
#include "diagnostics/Debug.h"
#include "engine/Zimbler.h"
#include "ui/DialogIds.h"
#include "ui/DialogPlacement.h"
#include "ui/IncludeExcludeDialog.h"
#include "win32/Utf8Text.h"

namespace {

// Shown in the password box in place of the stored digest; typing exactly this is "no change".
const char kPasswordPlaceholder[] = "PASSWORD";
// The timer id that WM_TIMER checks and WM_DESTROY kills; with the 5000 ms period, the status and
// last-submission texts are fetched again every five seconds while the window is open.
const UINT_PTR kRefreshTimer = 1;
const UINT kRefreshPeriod = 5000;
// Fields are read with room for 259 characters and the terminator.
const int kFieldSize = 260;

// Overwrites a text that held a typed password before it is dropped.
void Wipe(std::string& text) {
    // Assigning the same number of zero characters overwrites each character that was typed, and
    // only then does clear drop the length to zero.
    text.assign(text.size(), '\0');
    text.clear();
}

// Decimal text to integer, stopping at the first non-digit: "" and "abc" give 0, "-5" gives -5.
int ParsePort(const std::string& text) {
    // Parsing stops at the first non-digit, so "8080x" gives 8080; the value is then held inside
    // the int range before the cast.
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

// The function-local static is built on the first call and kept for the life of the module, so
// every caller gets the same object, whichever window it has at the time.
CHarkvale& Harkvale() {
    static CHarkvale dialog;
    return dialog;
}

bool CHarkvale::Exists() {
    // m_hWnd is set at WM_INITDIALOG and cleared at WM_NCDESTROY, so this is true only between the
    // two.
    return m_hWnd != nullptr;
}

void CHarkvale::Show() {
    if (!m_hWnd)
        return;
    // A minimised window is restored to its former size; otherwise the window is just shown. In
    // both cases it is then brought to the front.
    ShowWindow(m_hWnd, IsIconic(m_hWnd) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(m_hWnd);
}

bool CHarkvale::Create(CZimbler& engine, WindowHandle owner) {
    // A second Create while the window is open keeps the first engine pointer and reports success.
    if (m_hWnd)
        return true;
    // This is set before the window is made, because WM_INITDIALOG, and with it OnInitDialog's
    // read of the settings, runs inside CreateDialogParamA.
    m_engine = &engine;
    HWND window =
        CreateDialogParamA(DialogModule(), MAKEINTRESOURCEA(IDD_HARKVALE_CONFIG),
                           static_cast<HWND>(owner), DialogProc, reinterpret_cast<LPARAM>(this));
    // No window exists to clear the pointer at WM_NCDESTROY, so it is dropped here.
    if (!window) {
        m_engine = nullptr;
    }
    return window != nullptr;
}

void CHarkvale::Destroy() {
    // DestroyWindow sends WM_DESTROY and WM_NCDESTROY, whose handling wipes the password and
    // clears the window and engine pointers.
    if (m_hWnd)
        DestroyWindow(m_hWnd);
}

INT_PTR CALLBACK CHarkvale::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    INT_PTR result = FALSE;
    // If HandleMessage throws, the assignment never happens and the message is answered with
    // FALSE.
    CatchAll("CHarkvale::DialogProc",
             [&] { result = HandleMessage(window, message, wParam, lParam); });
    return result;
}

INT_PTR CHarkvale::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CHarkvale* self;
    // The instance pointer arrives only with WM_INITDIALOG, as the CreateDialogParamA parameter;
    // it is kept in DWLP_USER for every later message.
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CHarkvale*>(lParam);
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        // m_hWnd must be set before OnInitDialog, which reaches every control through it.
        self->m_hWnd = window;
        self->OnInitDialog();
        return TRUE;
    }
    self = reinterpret_cast<CHarkvale*>(GetWindowLongPtrA(window, DWLP_USER));
    // A message that arrives before WM_INITDIALOG, or after WM_NCDESTROY cleared the slot, finds
    // no instance and gets default handling.
    if (!self)
        return FALSE;
    switch (message) {
        case WM_COMMAND:
            // Only button clicks are acted on; other control notifications, such as edit changes,
            // are answered as handled and ignored.
            if (HIWORD(wParam) == BN_CLICKED)
                self->OnCommand(LOWORD(wParam));
            return TRUE;
        case WM_TIMER:
            if (wParam == kRefreshTimer)
                self->RefreshLiveTexts();
            return TRUE;
        case WM_DESTROY:
            KillTimer(window, kRefreshTimer);
            // A typed password must not outlive the window.
            Wipe(self->m_password);
            return FALSE;
        case WM_NCDESTROY:
            // The engine may go once its window is gone: no pointer to it outlives the window.
            self->m_engine = nullptr;
            self->m_hWnd = nullptr;
            // Once the slot is cleared, any later message takes the no-instance path.
            SetWindowLongPtrA(window, DWLP_USER, 0);
            return FALSE;
    }
    return FALSE;
}

void CHarkvale::OnInitDialog() {
    CentreDialog(m_hWnd);
    if (!m_engine)
        return;
    CZimbler& engine = *m_engine;
    Debug().Log(3, "CHarkvale::ShowConfig", "Showing Config...");
    const ZimblerSettings settings = engine.GetSettings();
    m_username = settings.username;
    m_password = settings.password;
    m_enabled = settings.enabled;
    m_forceConnection = settings.forceConnection;
    m_showUpgradeMessages = settings.showUpgradeInfo;
    m_proxyServer = settings.proxyServer;
    m_proxyPort = settings.proxyPort;
    m_proxyUser = settings.proxyUser;
    m_proxyPassword = settings.proxyPass;
    m_useProxy = settings.useProxy;
    m_useProxyAuthentication = settings.useProxyAuth;
    m_server = settings.submitHost;
    // This is empty when logging is off, and View Log then warns instead of opening a file.
    m_logFilePath = Debug().GetFileName();
    // GetVersionText ends in a space, so two spaces come before "Build".
    m_versionText = engine.GetPluginName() + " Version " + engine.GetVersionText() + " Build " +
                    engine.GetBuildText();
    m_helpFilePath = engine.GetHelpFilePath();
    // The stored digest is kept aside, and the box shows the placeholder only when there is a
    // stored digest: a stored digest shows as PASSWORD, while an empty setting shows as an empty
    // box.
    m_storedPassword = m_password;
    if (!m_password.empty())
        m_password = kPasswordPlaceholder;

    // The order matters: the boxes and checks are filled first, then the proxy edits are enabled
    // from the loaded flags, and the live texts are filled at once rather than at the first
    // five-second tick.
    LoadControls();
    ApplyProxyEnabling();
    RefreshLiveTexts();
    SetTimer(m_hWnd, kRefreshTimer, kRefreshPeriod, nullptr);
}

void CHarkvale::OnCommand(int id) {
    switch (id) {
        case IDOK:
            // After a validation message the window stays open with what was typed.
            if (InputValid()) {
                Save();
                DestroyWindow(m_hWnd);
            }
            break;
        case IDCANCEL:
            DestroyWindow(m_hWnd);
            break;
        case IDC_HELP_BUTTON:
            if (m_helpFilePath.empty())
                MessageBoxA(m_hWnd, "No help file is currently available.", nullptr,
                            MB_ICONWARNING);
            else if (m_engine)
                m_engine->OpenFile(m_hWnd, m_helpFilePath);
            break;
        case IDC_VIEW_LOG:
            if (m_logFilePath.empty())
                MessageBoxA(m_hWnd, "Logging is currently disabled so no log file can be shown.",
                            nullptr, MB_ICONWARNING);
            else if (m_engine)
                m_engine->OpenFile(m_hWnd, m_logFilePath);
            break;
        case IDC_ENABLE_PLUGIN:
            // Every box is read, not just this checkbox, so all working copies take the values on
            // screen.
            ReadControls();
            // The change reaches the engine at once, before any Save; GetCheck gives 0 or 1, which
            // is compared with the engine's state as 0 or 1.
            if (m_engine && m_enabled != int(m_engine->IsEnabled())) {
                if (m_enabled)
                    m_engine->Enable();
                else
                    m_engine->Disable();
            }
            break;
        case IDC_USE_PROXY:
        case IDC_USE_PROXY_AUTH:
            // The two proxy checkboxes are read again so that ApplyProxyEnabling sees their new
            // state.
            ReadControls();
            ApplyProxyEnabling();
            break;
        case IDC_INCLUDE_EXCLUDE:
            if (m_engine) {
                // The editor runs modally on the same engine. It works on its own copy of the
                // directories and saves them itself on its OK, whether this window is later saved
                // or cancelled.
                CIncludeExcludeDialog directories;
                directories.m_engine = m_engine;
                directories.DoModal(GetActiveWindow());
            }
            break;
        case IDC_EXPORT_PLAYS:
            ExportUnsentPlays();
            break;
        case IDC_SEND_REFUSED:
            // Once the cause is mended (the server's, or the computer's clock): the plays go
            // with the cache again, and the status shows what is left.
            if (m_engine && m_engine->SendRefusedPlaysAgain() < 0)
                MessageBoxA(m_hWnd, "The refused plays could not be put back into the cache.",
                            nullptr, MB_ICONWARNING);
            RefreshLiveTexts();
            break;
        case IDC_CLEAR_USER:
            // With both boxes emptied, Save writes an empty username and treats the empty password
            // box as a new password. Save's own checks can still stop it with a message, and
            // LoadControls then puts back whatever the working copies hold.
            SetDlgItemTextA(m_hWnd, IDC_USERNAME, "");
            SetDlgItemTextA(m_hWnd, IDC_PASSWORD, "");
            Save();
            LoadControls();
            break;
    }
}

bool CHarkvale::InputValid() {
    ReadControls();
    // The port test applies only when the proxy is used: an empty port box parses to 0 and fails,
    // and 70000 fails for being above 65535.
    if (m_useProxy && (m_proxyServer.empty() || m_proxyPort < 1 || m_proxyPort > 65535)) {
        MessageBoxA(m_hWnd, "You must enter a valid Server and a Port if you are using a Proxy.",
                    nullptr, MB_ICONWARNING);
        return false;
    }
    // The checks run in order and stop at the first failure, so at most one message is shown per
    // call.
    if (m_useProxyAuthentication && (m_proxyUser.empty() || m_proxyPassword.empty())) {
        MessageBoxA(m_hWnd,
                    "You must enter a Username and a Password if you are using Proxy "
                    "Authentication.",
                    nullptr, MB_ICONWARNING);
        return false;
    }
    std::string host;
    if (!CZimbler::ParseServer(m_server, host)) {
        MessageBoxA(m_hWnd,
                    "The Server must be a host name, such as stats.example.org, or an address "
                    "with http:// or https://, a host, an optional port and an optional path, "
                    "such as https://stats.example.org:8443/harkvale. Leave it empty for the "
                    "Harkvale service.",
                    nullptr, MB_ICONWARNING);
        return false;
    }
    // The host form that ParseServer produced replaces the typed text, and that is what Save
    // passes to SetServer.
    m_server = host;
    return true;
}

int CHarkvale::Save() {
    // InputValid reads every box again, so m_password now holds the password box's text, either
    // the placeholder or what was typed.
    if (!InputValid() || !m_engine)
        return 0;
    CZimbler& engine = *m_engine;

    // Exactly "PASSWORD" keeps the stored digest; any other text, an empty box included, is
    // digested as a new password.
    bool newPassword = m_password != kPasswordPlaceholder;
    if (newPassword) {
        // The typed text is wiped before its digest is moved in: no copy of it is left behind.
        std::string digest = PasswordDigest(m_password);
        Wipe(m_password);
        m_password = std::move(digest);
    } else {
        m_password = m_storedPassword;
    }
    // Starting from the engine's current settings keeps the fields that this dialog does not edit.
    ZimblerSettings settings = engine.GetSettings();
    settings.username = m_username;
    settings.password = m_password;
    settings.proxyServer = m_proxyServer;
    settings.proxyPort = m_proxyPort;
    settings.proxyUser = m_proxyUser;
    settings.proxyPass = m_proxyPassword;
    settings.useProxy = m_useProxy;
    settings.useProxyAuth = m_useProxyAuthentication;
    settings.forceConnection = m_forceConnection;
    settings.showUpgradeInfo = m_showUpgradeMessages;
    engine.SetSettings(settings);
    // The server goes through its own setter, not through the submitHost of the settings copy.
    engine.SetServer(m_server);
    // What the engine now holds is the stored password for a later Save from the same window.
    m_storedPassword = m_password;
    if (newPassword)
        engine.ResetHandshake();
    if (m_enabled != int(engine.IsEnabled())) {
        if (m_enabled)
            engine.Enable();
        else
            engine.Disable();
    }
    // The settings are written to storage only after the settings, server, handshake and enabled
    // state are all in the engine.
    engine.SaveSettings();
    return 1;
}

void CHarkvale::LoadControls() {
    SetDlgItemTextA(m_hWnd, IDC_USERNAME, m_username.c_str());
    SetDlgItemTextA(m_hWnd, IDC_PASSWORD, m_password.c_str());
    SetDlgItemTextA(m_hWnd, IDC_PROXY_SERVER, m_proxyServer.c_str());
    SetDlgItemTextA(m_hWnd, IDC_PROXY_USER, m_proxyUser.c_str());
    SetDlgItemTextA(m_hWnd, IDC_PROXY_PASSWORD, m_proxyPassword.c_str());
    // The port is written back as decimal text, so a port parsed as 0 shows as "0".
    SetDlgItemTextA(m_hWnd, IDC_PROXY_PORT, std::to_string(m_proxyPort).c_str());
    SetDlgItemTextA(m_hWnd, IDC_APP_VERSION, m_versionText.c_str());
    SetDlgItemTextA(m_hWnd, IDC_SERVER, m_server.c_str());
    SetCheck(IDC_ENABLE_PLUGIN, m_enabled);
    SetCheck(IDC_USE_PROXY, m_useProxy);
    SetCheck(IDC_USE_PROXY_AUTH, m_useProxyAuthentication);
    SetCheck(IDC_FORCE_CONNECTION, m_forceConnection);
    SetCheck(IDC_SHOW_UPGRADE, m_showUpgradeMessages);
}

void CHarkvale::ReadControls() {
    m_username = ReadField(IDC_USERNAME);
    // The previous password text is overwritten before the new box text replaces it.
    Wipe(m_password);
    m_password = ReadField(IDC_PASSWORD);
    m_proxyServer = ReadField(IDC_PROXY_SERVER);
    // A box holding "abc" becomes 0 here and is rejected only by InputValid, and only when the
    // proxy is used.
    m_proxyPort = ParsePort(ReadField(IDC_PROXY_PORT));
    m_proxyUser = ReadField(IDC_PROXY_USER);
    m_proxyPassword = ReadField(IDC_PROXY_PASSWORD);
    m_enabled = GetCheck(IDC_ENABLE_PLUGIN);
    m_useProxy = GetCheck(IDC_USE_PROXY);
    m_useProxyAuthentication = GetCheck(IDC_USE_PROXY_AUTH);
    m_forceConnection = GetCheck(IDC_FORCE_CONNECTION);
    m_showUpgradeMessages = GetCheck(IDC_SHOW_UPGRADE);
    // This is the raw text; InputValid replaces it with the parsed host.
    m_server = ReadField(IDC_SERVER);
}

void CHarkvale::ExportUnsentPlays() {
    if (!m_engine)
        return;
    // The wide dialog, so that a folder the ANSI code page cannot spell can be chosen; the path
    // goes on as UTF-8, as the engine's file paths do.
    wchar_t path[MAX_PATH] = L"Unsent plays.txt";
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = m_hWnd;
    dialog.lpstrFilter = L"Text files (*.txt)\0*.txt\0All files (*.*)\0*.*\0";
    dialog.lpstrFile = path;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrTitle = L"Export unsent plays";
    dialog.lpstrDefExt = L"txt";
    // Replacing an existing file is confirmed first, and the process's current directory is left
    // unchanged.
    dialog.Flags =
        OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    // The call returns FALSE on cancel as well as on error, and both cases leave without a
    // message.
    if (!GetSaveFileNameW(&dialog))
        return;
    // A negative result from the engine means the write failed.
    if (m_engine->ExportUnsentPlays(WideToUtf8(path, wcslen(path))) < 0)
        MessageBoxA(m_hWnd, "The unsent plays could not be written to that file.", nullptr,
                    MB_ICONWARNING);
}

void CHarkvale::RefreshLiveTexts() {
    if (!m_engine)
        return;
    SetDlgItemTextA(m_hWnd, IDC_CACHE_STATS, m_engine->GetStatusText().c_str());
    SetDlgItemTextA(m_hWnd, IDC_LAST_SUBMITTED, m_engine->GetLastSubmissionsText().c_str());
}

void CHarkvale::ApplyProxyEnabling() {
    EnableWindow(GetDlgItem(m_hWnd, IDC_PROXY_SERVER), m_useProxy);
    EnableWindow(GetDlgItem(m_hWnd, IDC_PROXY_PORT), m_useProxy);
    // The authentication fields follow their own checkbox, whether or not the proxy itself is on.
    EnableWindow(GetDlgItem(m_hWnd, IDC_PROXY_USER), m_useProxyAuthentication);
    EnableWindow(GetDlgItem(m_hWnd, IDC_PROXY_PASSWORD), m_useProxyAuthentication);
}

std::string CHarkvale::ReadField(int id) {
    char text[kFieldSize] = "";
    // Text beyond 259 characters is cut off by GetDlgItemTextA, so the buffer always ends with its
    // terminator.
    GetDlgItemTextA(m_hWnd, id, text, kFieldSize);
    std::string result = text;
    // The stack copy may hold a password; SecureZeroMemory is not dropped by the optimiser the way
    // a plain memset of a dead buffer can be.
    SecureZeroMemory(text, sizeof(text));
    return result;
}

void CHarkvale::SetCheck(int id, int checked) {
    CheckDlgButton(m_hWnd, id, checked ? BST_CHECKED : BST_UNCHECKED);
}

int CHarkvale::GetCheck(int id) {
    // An indeterminate state counts as unchecked.
    return IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED ? 1 : 0;
}
