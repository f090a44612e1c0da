// CZimbler track monitoring: which plays count, the goal in ticks, the tick, the last five plays.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diagnostics/Debug.h"
#include "engine/Zimbler.h"

namespace {

std::string UpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return text;
}

// Backslashes after the first character, minus one: C:\A\B\SONG.MP3 and C:\A\B\ both have 2.
int Depth(const std::string& path) {
    int slashes = 0;
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '\\') {
            ++slashes;
        }
    }
    return slashes - 1;
}

// A fixed text field up to its terminator, never beyond the field.
template <size_t N>
std::string Text(const char (&field)[N]) {
    const void* end = std::memchr(field, 0, N);
    return std::string(field, end ? static_cast<const char*>(end) - field : N);
}

template <size_t N>
void Terminate(char (&field)[N]) {
    field[N - 1] = '\0';
}

// Clears the tick's busy flag on every way out.
class CTickBusy {
  public:
    explicit CTickBusy(std::atomic<int>& busy) : m_busy(busy) {}
    ~CTickBusy() { m_busy = 0; }

  private:
    std::atomic<int>& m_busy;
};

// The tick puts the debug log's new lines on the disk, so that no thread that logs waits for it.
class CFlushLogAfterTick {
  public:
    ~CFlushLogAfterTick() { Debug().Flush(); }
};

}  // namespace

void CZimbler::ResetTrack() {
    CLockGuard hold(m_lock);
    m_done = 0;
    m_count = 0;
    m_goal = 0;
    m_trackStatus = "Didn't detect track play";
}

void CZimbler::MarkTrackDone() {
    CLockGuard hold(m_lock);
    m_done = 1;
}

void CZimbler::OnTrackPlay() {
    TrackInfo info;
    std::memset(&info, 0, sizeof(info));
    const int read = GetTrackInfo(&info);
    // The adapter fills fixed arrays; a text that fills its array whole still ends here.
    Terminate(info.path);
    Terminate(info.artist);
    Terminate(info.title);
    Terminate(info.album);
    Terminate(info.genre);
    Terminate(info.comment);

    CLockGuard hold(m_lock);
    // The settings (directories, streams) that decide on the play are not read yet.
    if (m_starting) {
        m_pendingPlay = 1;
        m_pendingRead = read;
        m_pendingTrack = info;
        return;
    }
    WatchTrack(read, info);
}

void CZimbler::WatchTrack(int read, const TrackInfo& info) {
    static const char* kModule = "CZimbler::OnTrackPlay";
    CLockGuard hold(m_lock);
    if (!read || !info.path[0] || !info.artist[0] || !info.title[0]) {
        m_trackStatus = "Cannot read file tag";
        Debug().Log(5, kModule,
                    "Couldn't determine song info - check file is tagged. Song will not be "
                    "submitted");
        MarkTrackDone();
        return;
    }
    ResetTrack();
    m_currentTrack = info;
    Debug().Log(5, kModule, "New song detected - %s - %s (%s)", info.artist, info.title,
                info.album);
    if (!CanSubmit(info.path)) {
        Debug().Log(5, kModule, "Skipping submission - %s (%s)", m_trackStatus.c_str(), info.path);
        MarkTrackDone();
        return;
    }
    if (CalculateGoal(info.duration)) {
        return;
    }
    m_trackStatus = "Failed to calculate goal";
    Debug().Log(5, kModule, "Failed to calculate goal for file - %s", info.path);
    MarkTrackDone();
}

int CZimbler::CalculateGoal(int length) {
    CLockGuard hold(m_lock);
    if (length <= 0) {
        m_goal = 24;  // four minutes of playing
        return 1;
    }
    const int maxGoal = std::min(length / 2, 240) / 10;
    if (length < 30) {
        Debug().Log(9, "CZimbler::CalculateGoal",
                    "Song length %ds is not allowed, song will not be submitted.", length);
        return 0;
    }
    int goal = int(float(length / 10) * m_threshold);
    if (goal > maxGoal) {
        goal = maxGoal;
    } else if (goal == 0) {
        goal = 1;
    }
    m_goal = goal;
    Debug().Log(1, "CZimbler::CalculateGoal",
                "Current Goal - %d, Max Goal - %d, Current Count - %d", m_goal, maxGoal, m_count);
    return 1;
}

int CZimbler::TimerCallback() {
    static const char* kModule = "CZimbler::TimerCallback";
    int idle = 0;
    if (!m_tickBusy.compare_exchange_strong(idle, 1)) {
        return 1;
    }
    CTickBusy busy(m_tickBusy);
    CFlushLogAfterTick flush;

    AbortOverdueRequests();
    DoHandshake();
    ClearCache();
    // The status report was shown and nothing above asked about the connection: the report's
    // next refresh shows what the system says now.
    if (m_connectionWanted.exchange(0)) {
        InternetConnected();
    }

    int goal;
    int done;
    {
        CLockGuard hold(m_lock);
        goal = m_goal;
        done = m_done;
    }
    if (goal <= 0) {
        return 1;
    }
    // The player is asked outside the lock (see the lock rules in Zimbler.h).
    const int playing = IsPlaying();
    const int held = playing ? 0 : IsPaused() || IsBuffering();
    const int length = playing && !done ? GetMediaDuration() : 0;

    CSubmission record;
    {
        CLockGuard hold(m_lock);
        if (m_goal <= 0) {
            return 1;
        }
        if (!playing) {
            // Paused or buffering holds the count; stopped after counting began drops the watch.
            if (!held && m_count > 0) {
                Debug().Log(1, kModule, "Playback stopped. Track monitoring aborted.");
                ResetTrack();
            }
            return 1;
        }
        if (m_done == 1) {
            return 1;
        }
        // The player's own length wins over the tag's once it knows it.
        if (length > 0 && !CalculateGoal(length)) {
            m_trackStatus = "Failed to calculate goal";
            m_done = 1;
            Debug().Log(5, kModule, "Failed to calculate goal for file - %s", m_currentTrack.path);
            return 1;
        }
        ++m_count;
        if (m_count < m_goal) {
            return 1;
        }
        record = BuildSubmission();
        m_done = 1;
        if (!record.IsValid(0)) {
            m_trackStatus = "Submission didn't build correctly";
            Debug().Log(5, kModule, "Submission is invald for file - %s", m_currentTrack.path);
            return 1;
        }
    }
    SubmitSong(record);
    return 1;
}

CSubmission CZimbler::BuildSubmission() {
    static const char* kModule = "CZimbler::BuildSubmission";
    CSubmission record;
    Debug().Log(3, kModule, "Building Submission...");
    CLockGuard hold(m_lock);
    if (m_currentTrack.artist[0] && m_currentTrack.title[0]) {
        if (m_currentTrack.duration < 1) {
            Debug().Log(9, kModule, "Song length is not set, setting to default of 4 mins");
            m_currentTrack.duration = 240;
        }
        char length[16];
        std::snprintf(length, sizeof(length), "%d", int(m_currentTrack.duration));
        record.Set(Text(m_currentTrack.artist), Text(m_currentTrack.title),
                   Text(m_currentTrack.album), length, Text(m_currentTrack.path), "");
        Debug().Log(3, kModule, "Submission data gathering complete for %s",
                    record.GetDisplayName().c_str());
    }
    return record;
}

void CZimbler::AddLastSubmission(CSubmission record) {
    Debug().Log(1, "CZimbler::AddLastSubmission", "Adding submission %s",
                record.GetDisplayName().c_str());
    const bool logSubmissions = GetSettings().logSubmissions != 0;
    std::string line;
    std::string logFile;
    {
        CLockGuard hold(m_lock);
        for (int i = 4; i > 0; --i) {
            m_lastSubmissions[i] = m_lastSubmissions[i - 1];
        }
        m_lastSubmissions[0] = record;
        if (logSubmissions) {
            line = CSubmissionLog::Line(record);
            logFile = m_submissionLog.GetFileName();
        }
    }
    // Written outside the lock: a Playing event, which takes it, never waits for the disk.
    CSubmissionLog::Append(logFile, line);
    Debug().Log(1, "CZimbler::AddLastSubmission", "Submission added OK");
}

int CZimbler::SecondsToGoal() {
    CLockGuard hold(m_lock);
    if (m_goal == 0) {
        return -1;
    }
    return m_count < m_goal ? (m_goal - m_count) * 10 : 0;
}

std::string CZimbler::GetTrackStatus() {
    CLockGuard hold(m_lock);
    return m_trackStatus;
}

int CZimbler::IsBuffering() {
    return 0;
}

int CZimbler::CanSubmit(std::string path) {
    static const char* const kVideoExtensions[] = {"NSV", "AVI",  "M2V", "ASF",
                                                   "WMV", "MPEG", "MPG"};
    const std::string upper = UpperAscii(path);
    const bool allowHttp = GetSettings().allowHttp != 0;
    CLockGuard hold(m_lock);
    m_trackStatus = "Unknown";
    if (upper.size() <= 3) {
        return 1;
    }
    if (upper.compare(0, 7, "HTTP://") == 0 && !allowHttp) {
        m_trackStatus = "Cannot submit HTTP streams";
        return 0;
    }
    // Only drive-letter paths are checked further; streams and network paths pass.
    if (upper[1] != ':' || upper[2] != '\\') {
        return 1;
    }
    const size_t dot = upper.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        const std::string extension = upper.substr(dot + 1);
        for (const char* video : kVideoExtensions) {
            if (extension == video) {
                m_trackStatus = "Cannot submit Video files";
                return 0;
            }
        }
    }
    if (m_directories.empty()) {
        return 1;
    }
    // Later entries win: the first match from the end decides. An include entry shuts out a
    // file that matches no entry only when the file's folder stands at the entry's depth.
    const int depth = Depth(upper);
    bool notIncluded = false;
    for (size_t i = m_directories.size(); i-- > 0;) {
        const DirEntry& entry = m_directories[i];
        const std::string directory = UpperAscii(Text(entry.path));
        if (upper.compare(0, directory.size(), directory) == 0) {
            if (entry.exclude == 1) {
                m_trackStatus = "Directory not included";
                return 0;
            }
            return 1;
        }
        if (Depth(directory) == depth && entry.exclude == 0) {
            notIncluded = true;
        }
    }
    if (notIncluded) {
        m_trackStatus = "Directory not included";
        return 0;
    }
    return 1;
}
