// The tests' one probe into the engine. Tests drive the engine through its doors (the public
// methods the plug-in, the dialogs and the test host use) and read it through them (Snapshot,
// GetSettings, the status texts). What no door reaches in a unit test goes through here alone:
// protocol states set up by hand (a completed handshake, a wait already running), the folders a
// test chooses, the cache seeded or read directly, and the steps the tick or a request thread
// takes (a handshake, a play sent or cached, an answer handled), called one at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/Zimbler.h"

class CZimblerProbe {
  public:
    // Only while no other thread uses the engine: nothing is locked.
    static ProtocolState& State(CZimbler& engine) { return engine.m_state; }
    // Under the engine's protocol and settings locks, while its threads may read the state.
    template <typename Edit>
    static void EditLocked(CZimbler& engine, Edit edit) {
        CLockGuard protocol(engine.m_protocolLock);
        CLockGuard settings(engine.m_settingsLock);
        edit(engine.m_state);
    }
    // The records of a batch in flight, as the engine keeps them until the answer comes.
    static void SetCacheBatch(CZimbler& engine, std::vector<CSubmission> batch) {
        CLockGuard hold(engine.m_protocolLock);
        engine.m_cacheBatch = std::move(batch);
    }
    // The cache the engine holds (it has a lock of its own).
    static CCacheManager& Cache(CZimbler& engine) { return *engine.m_cache; }
    // The platform the engine was given, for a test that takes a seam away.
    static CPlatform& Platform(CZimbler& engine) { return engine.m_platform; }

    // Folders, set before the engine starts (StartZimbling chooses them from the system).
    static void SetFolders(CZimbler& engine, const std::string& working, const std::string& data) {
        engine.m_workingDir = working;
        engine.m_dataDir = data;
    }
    static std::string WorkingDir(CZimbler& engine) { return engine.m_workingDir; }
    static std::string DataDir(CZimbler& engine) { return engine.m_dataDir; }
    static std::string ModuleFileName(CZimbler& engine) { return engine.m_moduleFileName; }
    // The plug-in's version resource, read from `module` (StartZimbling reads it too).
    static void ReadVersion(CZimbler& engine, ModuleHandle module) {
        engine.m_appInfo.Init(module);
    }
    static bool TickThreadRunning(CZimbler& engine) { return engine.m_tickThread.IsRunning(); }
    // Request threads that have not yet ended.
    static int RunningRequests(CZimbler& engine) {
        CLockGuard hold(engine.m_requestLock);
        int running = 0;
        for (auto& request : engine.m_requests) {
            running += request->finished ? 0 : 1;
        }
        return running;
    }

    // The track being watched, under the engine's track lock.
    static void SetCount(CZimbler& engine, int goal, int count) {
        CLockGuard hold(engine.m_lock);
        engine.m_goal = goal;
        engine.m_count = count;
    }
    static int Goal(CZimbler& engine) {
        CLockGuard hold(engine.m_lock);
        return engine.m_goal;
    }
    static void SetTrackStatus(CZimbler& engine, const std::string& status) {
        CLockGuard hold(engine.m_lock);
        engine.m_trackStatus = status;
    }
    static TrackInfo CurrentTrack(CZimbler& engine) {
        CLockGuard hold(engine.m_lock);
        return engine.m_currentTrack;
    }
    // A tick running on another thread (a tick never overlaps the next).
    static void SetTickBusy(CZimbler& engine, int busy) { engine.m_tickBusy = busy; }
    static int TickBusy(CZimbler& engine) { return engine.m_tickBusy; }
    // The last five submissions, newest first.
    static CSubmission LastSubmission(CZimbler& engine, int slot) {
        CLockGuard hold(engine.m_lock);
        return engine.m_lastSubmissions[slot];
    }
    static void SetSubmissionLogFile(CZimbler& engine, const std::string& path) {
        CLockGuard hold(engine.m_lock);
        engine.m_submissionLog.SetFileName(path);
    }

    // Steps of the tick, the dispatch and the request threads, one at a time.
    static int CalculateGoal(CZimbler& engine, int length) { return engine.CalculateGoal(length); }
    static int CanSubmit(CZimbler& engine, const std::string& path) {
        return engine.CanSubmit(path);
    }
    static void AddLastSubmission(CZimbler& engine, CSubmission record) {
        engine.AddLastSubmission(std::move(record));
    }
    static int SecondsToGoal(CZimbler& engine) { return engine.SecondsToGoal(); }
    static int SecondsToCacheSend(CZimbler& engine) { return engine.SecondsToCacheSend(); }
    static std::string GetTrackStatus(CZimbler& engine) { return engine.GetTrackStatus(); }
    static std::string FormatSize(int bytes) { return CZimbler::FormatSize(bytes); }
    static void DoHandshake(CZimbler& engine) { engine.DoHandshake(); }
    static void SetSubmitURL(CZimbler& engine, const std::string& url) { engine.SetSubmitURL(url); }
    static void SubmitSong(CZimbler& engine, CSubmission record) {
        engine.SubmitSong(std::move(record));
    }
    static void CacheSong(CZimbler& engine, CSubmission record) {
        engine.CacheSong(std::move(record));
    }
    static void ClearCache(CZimbler& engine) { engine.ClearCache(); }
    static bool BeginCacheSend(CZimbler& engine, std::vector<CSubmission>& batch,
                               ProtocolState& claimed) {
        return engine.BeginCacheSend(batch, claimed);
    }
    static void EndCacheSend(CZimbler& engine) { engine.EndCacheSend(); }
    static void HandleSubmissionAnswer(CZimbler& engine, RequestType type,
                                       const std::vector<std::string>& lines,
                                       const CSubmission& record, int requestId) {
        engine.HandleSubmissionAnswer(type, lines, record, requestId);
    }
    static void ThreadCallback(CZimbler& engine, RequestType type, const std::string& response,
                               const CSubmission& record, int requestId, int status) {
        engine.ThreadCallback(type, response, record, requestId, status);
    }
    static int GetURL(CZimbler& engine, const std::string& host, const std::string& path,
                      const std::string& query, std::string& response, int requestId) {
        return engine.GetURL(host, path, query, response, requestId);
    }
    static int PostURL(CZimbler& engine, const std::string& host, const std::string& path,
                       const std::string& body, std::string& response, int requestId,
                       int port = kHttpPort, int secure = 0) {
        return engine.PostURL(host, path, body, response, requestId, port, secure);
    }
    static int InternetConnected(CZimbler& engine) { return engine.InternetConnected(); }
};

inline ProtocolState& ProbeState(CZimbler& engine) {
    return CZimblerProbe::State(engine);
}

// Changes the engine's settings through its doors, as the configuration dialog does.
template <typename Edit>
void EditSettings(CZimbler& engine, Edit edit) {
    ZimblerSettings settings = engine.GetSettings();
    edit(settings);
    engine.SetSettings(settings);
}
