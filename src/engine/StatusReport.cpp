// CZimbler's status report: the texts of the configuration dialog's status and history boxes.
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/Dates.h"
#include "engine/Zimbler.h"
#include "protocol/Text.h"

namespace {

// Prints one integer through a printf format into a 64-byte buffer; snprintf cuts any longer
// output short, so formats here stay brief.
std::string Format(const char* format, int value) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

}  // namespace

// Each step divides down and truncates: 1023 gives "1023 Bytes", 1536 gives "1KB", 3145728 gives
// "3MB".
std::string CZimbler::FormatSize(int bytes) {
    if (bytes <= 1023) {
        return Format("%d Bytes", bytes);
    }
    if (bytes <= 1048575) {
        return Format("%dKB", bytes / 1024);
    }
    return Format("%dMB", bytes / 1048576);
}

// The next attempt falls handshakeWaitMinutes after the last one. The result is the seconds still
// to wait, clamped to 0 once that time has passed or when either date is invalid, so the status
// shows "Handshaking Soon".
int CZimbler::SecondsToHandshake() {
    const ProtocolState state = Snapshot();
    const double next =
        Dates::Add(state.lastHandshakeAttempt, Dates::Span(0, 0, state.handshakeWaitMinutes, 0));
    const double now = Dates::Now();
    if (!Dates::IsValid(next) || !Dates::IsValid(now)) {
        return 0;
    }
    const int64_t seconds = Dates::SecondsBetween(next, now);
    return seconds > 0 ? int(seconds) : 0;
}

// A cache send is due 15 seconds after the last one. When it is due, the result is -1, or the
// refusal wait if one is running. Before then, it is the larger of the seconds left and any
// refusal wait.
int CZimbler::SecondsToCacheSend() {
    const double next = Dates::Add(Snapshot().lastCacheSend, Dates::Span(0, 0, 0, 15));
    const double now = Dates::Now();
    int refusalWait = 0;
    const bool waiting = WaitingAfterRefusals(refusalWait);
    if (Dates::MillisecondsBetween(now, next) >= 0) {
        return waiting ? refusalWait : -1;
    }
    return std::max(int(Dates::SecondsBetween(next, now)), waiting ? refusalWait : 0);
}

std::string CZimbler::PlaysLostLine() {
    const int lost = m_playsLost;
    const int cached = m_cache->GetCount();
    // Losing plays is worse than keeping them in memory, and a warning ends with its cause: a
    // cache with room again, a save that worked, or nothing left that only memory holds.
    if ((lost & kCacheFull) && m_cache->IsFull()) {
        return "\r\nWarning\tPlays are being lost: the cache is full";
    }
    if ((lost & kCachingOff) && !GetSettings().allowCache) {
        return "\r\nWarning\tPlays are being lost: caching is off";
    }
    // An unwritable data folder warns whatever was recorded in the lost bits, since then no play
    // can reach the disk.
    if (!m_dataFolderWritable ||
        ((lost & kCacheUnwritable) && cached > 0 && m_cache->SaveFailed())) {
        return "\r\nWarning\tUnsent plays can't be saved to disk";
    }
    return "";
}

// The sign gives the direction and the text shows the size: -7 reads "7 minutes behind".
std::string CZimbler::ClockLine(const ProtocolState& state) {
    const int minutes = state.clockAheadMinutes;
    if (minutes == 0) {
        return "";
    }
    return Format("\r\nWarning\tYour computer's clock is %d minutes ",
                  minutes > 0 ? minutes : -minutes) +
           (minutes > 0 ? "ahead" : "behind") + ": the service may refuse plays";
}

std::string CZimbler::CacheStatusLine(const ProtocolState& state) {
    // first is the number of cached files and second their size in bytes, narrowed to int for
    // FormatSize.
    const std::pair<int, long> cacheInfo = m_cache->GetFileInfo();
    std::string text = "Cached Files\t" + Format("%d", cacheInfo.first) + " (" +
                       FormatSize(int(cacheInfo.second)) + ")";
    if (cacheInfo.first <= 0) {
        text += "\r\n";
    } else if (!state.handshakeComplete) {
        text += " Waiting for connection...\r\n";
    } else if (const int toSend = SecondsToCacheSend(); toSend > 0) {
        text += Format(" Sending in %ds\r\n", toSend);
    } else if (state.settings.forceCache) {
        text += " 'Force Cache' enabled\r\n";
    } else {
        text += " Sending on next pass\r\n";
    }
    return text;
}

std::string CZimbler::PlaybackStatusLine() {
    if (IsPlaying()) {
        const int toGoal = SecondsToGoal();
        if (toGoal > 0) {
            return Format("Playback State\tPlaying (Submitting in %ds)\r\n", toGoal);
        }
        if (toGoal == 0) {
            return "Playback State\tPlaying (Submission Complete)\r\n";
        }
        // SecondsToGoal gives -1 when no goal was set, so the track status explains why the play
        // won't count.
        return "Playback State\tPlaying (Invalid - " + GetTrackStatus() + ")\r\n";
    }
    if (IsPaused()) {
        return "Playback State\tPaused\r\n";
    }
    return "Playback State\tStopped\r\n";
}

std::string CZimbler::GetStatusText() {
    // Until the start ends, the protocol state is not read; the report keeps its usual labels so
    // the dialog's layout stays the same.
    if (m_starting) {
        // The cache, the settings and the account are being read on the engine's thread.
        return "Cached Files\tStarting\r\n" + PlaybackStatusLine() +
               "Submit Interval\t0\r\nConn. Status\tStarting\r\nLast Response\t\r\nLast "
               "Message\t";
    }
    // Every field below comes from this one snapshot, so the status, interval and response agree
    // with one another.
    const ProtocolState state = Snapshot();
    std::string text = CacheStatusLine(state);
    text += PlaybackStatusLine();
    const int handshakeInProgress = state.handshakeInProgress;
    const int handshakeComplete = state.handshakeComplete;
    const int forceConnection = state.settings.forceConnection;
    const int submitInterval = state.submitInterval;
    const bool haveAccount = !state.settings.username.empty() && !state.settings.password.empty();
    const std::string& disconnectReason = state.disconnectReason;
    const std::string& lastResponse = state.lastResponse;

    std::string status;
    if (!IsEnabled()) {
        status = "Disabled";
    } else if (!handshakeComplete) {
        if (!disconnectReason.empty()) {
            status = "Disconnected - " + disconnectReason;
        } else if (handshakeInProgress) {
            status = "Handshake in progress";
        } else if (haveAccount) {
            const int toHandshake = SecondsToHandshake();
            status = toHandshake == 0 ? std::string("Handshaking Soon")
                                      : Format("Handshaking in approx %ds", toHandshake);
        } else {
            status = "No Username/Password entered";
        }
    } else {
        // What the tick found last: asking the system here would stop the player's window, for
        // hundreds of milliseconds on some systems. The next tick asks again.
        status = forceConnection || m_connected ? "Connected" : "No Connection Available";
        // Tells the next tick to ask the system about the connection; TimerCallback clears the
        // flag and calls InternetConnected, so m_connected is fresh for the next refresh.
        m_connectionWanted = 1;
    }

    // A server of the listener's own choice is named.
    if (!state.settings.submitHost.empty()) {
        status += " (" + state.settings.submitHost + ")";
    }
    // The response's first word is its code and the rest is the message: "BADAUTH wrong password"
    // splits into "BADAUTH" and "wrong password". With no space, or a leading space, the whole
    // text stays in the response and the message is empty.
    std::string response = lastResponse, message;
    const size_t space = lastResponse.find(' ');
    if (space != std::string::npos && space > 0) {
        response = lastResponse.substr(0, space);
        message = TrimWhiteSpace(lastResponse.substr(space + 1));
    }
    // The warnings follow the last message in a fixed order: lost plays, refusals, clock,
    // certificate. Each one that applies brings its own line break.
    text += Format("Submit Interval\t%d\r\n", submitInterval) + "Conn. Status\t" + status +
            "\r\nLast Response\t" + response + "\r\nLast Message\t" + message + PlaysLostLine() +
            RefusalLine() + ClockLine(state) + state.certificateWarning;
    return text;
}

std::string CZimbler::GetLastSubmissionsText() {
    // The names are copied under the lock and joined after it is released, so the lock is held
    // only for the copies.
    std::string names[5];
    {
        CLockGuard hold(m_lock);
        for (int i = 0; i < 5; ++i) {
            names[i] = m_lastSubmissions[i].GetDisplayName();
        }
    }
    std::string text;
    for (int i = 0; i < 5; ++i) {
        text += Format("%d. ", i + 1) + names[i] + "\r\n";
    }
    return text;
}

std::string CZimbler::GetVersionText() {
    return m_appInfo.GetFileVersion() + " ";
}

std::string CZimbler::GetBuildText() {
    return m_appInfo.GetPrivateBuild();
}

std::string CZimbler::GetHelpFilePath() {
    // With no working directory, no help path is given rather than a bare file name.
    return m_workingDir.empty() ? std::string() : m_workingDir + "harkvale.html";
}

void CZimbler::OpenFile(WindowHandle owner, const std::string& path) {
    // Without a questions interface the request does nothing.
    if (m_platform.questions) {
        m_platform.questions->OpenFile(owner, path);
    }
}
