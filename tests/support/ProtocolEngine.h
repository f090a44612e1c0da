// An engine with a fixed player adapter, scripted HTTP, connection and questions seams and a
// manual clock, for the protocol tests; request threads run for real.
#pragma once

#include <string>
#include <vector>

#include "core/Questions.h"
#include "engine/Zimbler.h"
#include "support/FakeConnectionSystem.h"
#include "support/FakeHttpClient.h"
#include "support/FakeQuestions.h"
#include "support/ManualClock.h"
#include "support/ZimblerProbe.h"

class CProtocolEngine : public CZimbler {
  public:
    explicit CProtocolEngine(const CPlatform& platform) : CZimbler(platform) {
        EditSettings(*this, [&](ZimblerSettings& s) {
            s.username = "joe";
            s.password = "5f4dcc3b5aa765d61d8327deb882cf99";  // the digest of "password"
        });
    }
    // Requests call the adapter, so they end before this class goes.
    ~CProtocolEngine() override { Shutdown(); }

    std::string GetPluginName() override { return "Harkvale for WMP"; }
    std::string GetClientId() override { return "wmp"; }
    std::string GetRegistryKey() override { return "Software\\Harkvale\\WMP Plugin\\"; }
    std::string GetPlayerVersion() override { return ""; }
    int IsPlaying() override { return m_playing; }
    int IsPaused() override { return m_paused; }
    std::string GetMediaURL() override { return ""; }
    int GetMediaDuration() override { return -1; }
    int GetMediaPosition() override { return -1; }
    int GetTrackInfo(TrackInfo*) override { return 0; }
    WindowHandle GetParentWindow() override { return nullptr; }

    // Waits until every request thread started so far has handled its answer.
    bool WaitForRequests(uint32_t milliseconds = 10000) {
        CEvent pause;
        for (uint32_t waited = 0; waited < milliseconds; waited += 2) {
            if (!RequestsRunning()) {
                return true;
            }
            pause.Wait(2);
        }
        return false;
    }
    // A completed handshake, as the service's answer leaves it.
    void Handshaken(const std::string& response = "0123456789abcdef0123456789abcdef") {
        CZimblerProbe::EditLocked(*this, [&](ProtocolState& state) {
            state.handshakeComplete = 1;
            state.challengeResponse = response;
            state.submitHost = "post.example.org";
            state.submitPath = "/protocol_1.1";
        });
    }

    int m_playing = 0;
    int m_paused = 0;
};

// The seams of one test: scripted service, a LAN connection, questions, a manual clock.
struct CProtocolFixture {
    CManualClock clock;
    CScopedClock scopedClock{clock};
    CFakeHttpClient http;
    CFakeConnectionSystem connection;
    CFakeQuestions questions;
    CPlatform Platform() {
        CPlatform platform;
        platform.http = &http;
        platform.connection = &connection;
        platform.questions = &questions;
        return platform;
    }
};
