// CHarkvale: the modeless configuration dialog, one per process, and the engine's opener of it.
#pragma once

#include <windows.h>

#include <string>

#include "engine/ConfigDialog.h"

class CZimbler;

// The object lives as long as the module; its window is created and destroyed many times. It
// works on copies of the engine's settings and writes them back on Save.
class CHarkvale : public IConfigDialog {
  public:
    CHarkvale() = default;
    // The window is gone by now: the engine's StopZimbling destroys it.
    ~CHarkvale() override = default;
    CHarkvale(const CHarkvale&) = delete;
    CHarkvale& operator=(const CHarkvale&) = delete;

    // The opener the engine's Config uses.
    bool Exists() override;
    void Show() override;
    bool Create(CZimbler& engine, WindowHandle owner) override;
    void Destroy() override;

    // The dialog window; null while it is closed.
    HWND GetWindow() const { return m_hWnd; }

    CZimbler* m_engine = nullptr;
    std::string m_password;  // the digest, or the placeholder while the placeholder is shown
    std::string m_username;
    int m_enabled = 0;
    std::string m_proxyPassword;
    int m_proxyPort = 8080;
    std::string m_proxyServer;
    std::string m_proxyUser;
    int m_useProxy = 0;
    int m_useProxyAuthentication = 0;
    std::string m_versionText;
    std::string m_storedPassword;  // the password setting as it was when the window opened
    std::string m_helpFilePath;
    std::string m_logFilePath;
    int m_forceConnection = 0;
    int m_showUpgradeMessages = 1;
    // The Server box: "submithost", empty for the default service.
    std::string m_server;

  private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // DialogProc's work, behind its exception edge.
    static INT_PTR HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void OnCommand(int id);
    void LoadControls();
    void ReadControls();
    void RefreshLiveTexts();
    void ApplyProxyEnabling();
    // Reads the controls and checks the proxy fields (a port from 1 to 65535); false, after a
    // message, when they do not hold.
    bool InputValid();
    // Validates, writes the working copies into the engine and saves; 0 when a check failed.
    int Save();
    // Asks where to write the unsent plays, and writes them there.
    void ExportUnsentPlays();
    std::string ReadField(int id);
    void SetCheck(int id, int checked);
    int GetCheck(int id);

    HWND m_hWnd = nullptr;
};

// The configuration dialog of the process.
CHarkvale& Harkvale();
