// A player for the engine's tests: its state, its current item and its window set by hand.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "engine/Zimbler.h"
#include "support/TempDir.h"

// A scratch folder as the engine names its working directory: backslashes, one at the end.
inline std::string WorkingDir(const CTempDir& dir) {
    std::string path = dir.Path();
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path + "\\";
}

// The folder the engine keeps its files in when the shell names `appData` as the user's local
// application data: each bitness has its own.
inline std::string DataDir(const CTempDir& appData) {
    return WorkingDir(appData) + (sizeof(void*) == 8 ? "Harkvale\\x64\\" : "Harkvale\\");
}

class CFakePlayer : public CZimbler {
  public:
    explicit CFakePlayer(const CPlatform& platform) : CZimbler(platform) {}
    ~CFakePlayer() override { Shutdown(); }

    std::string GetPluginName() override { return "Harkvale for WMP"; }
    std::string GetClientId() override { return "wmp"; }
    std::string GetRegistryKey() override { return "Software\\Harkvale\\WMP Plugin\\"; }
    std::string GetPlayerVersion() override { return "Windows Media Player 10.0.0.3802"; }
    int IsPlaying() override { return m_state == kPlaying; }
    int IsPaused() override { return m_state == kPaused; }
    int IsBuffering() override { return m_state == kBuffering; }
    std::string GetMediaURL() override { return m_item.path; }
    int GetMediaDuration() override { return m_playerDuration; }
    int GetMediaPosition() override { return -1; }
    int GetTrackInfo(TrackInfo* info) override {
        if (!m_hasItem || !info) {
            return 0;
        }
        *info = m_item;
        return 1;
    }
    WindowHandle GetParentWindow() override { return m_window; }

    enum State { kStopped, kPlaying, kPaused, kBuffering };

    // Starts an item: the tags, the tag's length, and the length the player reports.
    void Play(const char* path, const char* artist, const char* title, const char* album,
              int tagDuration, int playerDuration = -1) {
        std::memset(&m_item, 0, sizeof(m_item));
        std::strncpy(m_item.path, path, sizeof(m_item.path) - 1);
        std::strncpy(m_item.artist, artist, sizeof(m_item.artist) - 1);
        std::strncpy(m_item.title, title, sizeof(m_item.title) - 1);
        std::strncpy(m_item.album, album, sizeof(m_item.album) - 1);
        m_item.duration = tagDuration;
        m_playerDuration = playerDuration;
        m_hasItem = true;
        m_state = kPlaying;
        OnTrackPlay();
    }

    TrackInfo m_item = {};
    bool m_hasItem = false;
    int m_playerDuration = -1;
    std::atomic<int> m_state{kStopped};
    WindowHandle m_window = nullptr;
};
