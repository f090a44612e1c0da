// A started engine with the real Windows adapters and the real configuration dialog, its settings
// under a registry key of its own, and readers of what it stored.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "UiDriver.h"
#include "engine/Zimbler.h"
#include "plugin/Win32Platform.h"
#include "ui/Harkvale.h"

// The ui tests' settings key, apart from the plug-in's so that other tests never see it.
extern const char kUiRegistryKey[];

// Message boxes go to the real adapter; the shell's "open" is only recorded, so no browser or
// editor starts during a test.
class CRecordingQuestions : public IQuestions {
  public:
    int ShowMessageBox(WindowHandle owner, const std::string& text, const std::string& caption,
                       uint32_t flags) override {
        return m_real.ShowMessageBox(owner, text, caption, flags);
    }
    bool OpenFile(WindowHandle, const std::string& file) override {
        m_opened.push_back(file);
        return true;
    }
    std::vector<std::string> m_opened;

  private:
    CWin32Questions m_real;
};

// The engine with a player that plays whatever the test puts into m_track.
class CUiEngine : public CZimbler {
  public:
    explicit CUiEngine(const CPlatform& platform) : CZimbler(platform) {}
    std::string GetPluginName() override { return "Harkvale for WMP"; }
    std::string GetClientId() override { return "tst"; }
    std::string GetRegistryKey() override { return kUiRegistryKey; }
    std::string GetPlayerVersion() override { return "UI test player"; }
    int IsPlaying() override { return m_playing; }
    int IsPaused() override { return 0; }
    std::string GetMediaURL() override { return m_track.path; }
    int GetMediaDuration() override { return m_track.duration; }
    int GetMediaPosition() override { return -1; }
    int GetTrackInfo(TrackInfo* info) override {
        *info = m_track;
        return 1;
    }
    WindowHandle GetParentWindow() override { return m_owner; }

    std::atomic<int> m_playing{0};
    TrackInfo m_track = {};
    HWND m_owner = nullptr;
};

// Fresh settings key (with the switches that keep the engine off the network), a working folder,
// and the engine started on them. Stops the engine when it goes.
class CUiFixture {
  public:
    // `account`: store a user name and the digest of "secret" before the engine starts.
    explicit CUiFixture(bool account = true);
    ~CUiFixture();

    // Opens the configuration dialog as the player's property command does; null on failure.
    HWND OpenConfig();

    CWin32Platform m_adapters;
    CRecordingQuestions m_questions;
    CUiEngine m_engine;
    std::string m_workingDir;
    // The user's data folder, where the engine keeps its cache and logs.
    std::string m_dataDir;
};

// Settings as they are in the registry now.
struct StoredValue {
    bool present = false;
    DWORD type = 0;
    std::vector<uint8_t> bytes;
};
StoredValue ReadStored(const std::string& name);
DWORD StoredDword(const std::string& name, DWORD missing = 0xFFFFFFFF);
std::string StoredText(const std::string& name);
// A credential value opened with the current user's protection; empty when it is not protected.
std::string Unprotected(const StoredValue& value);

// The digest of "secret", as the dialog stores it.
extern const char kSecretDigest[];
