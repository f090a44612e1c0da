// CZimbler's dispatch: the send gate, single submissions, caching and the cache batches.
#include <exception>

#include "core/Dates.h"
#include "diagnostics/Debug.h"
#include "engine/Zimbler.h"
#include "protocol/RequestEncoding.h"
#include "protocol/Text.h"

namespace {

const int kMaxBatch = 50;
const int kCacheSpacingSeconds = 15;

const char* YesNo(int flag) {
    return flag ? "Yes" : "No";
}

}  // namespace

int CZimbler::OkToSendData() {
    double due;
    int enabled, complete, forceCache, haveAccount;
    {
        CLockGuard hold(m_protocolLock);
        enabled = m_settings.enabled;
        due = Dates::Add(m_lastServerContact, Dates::Span(0, 0, 0, m_submitInterval));
        complete = m_handshakeComplete;
        forceCache = m_settings.forceCache;
        haveAccount = !m_settings.password.empty() && !m_settings.username.empty();
    }
    const int connected = InternetConnected();
    Debug().Log(1, "CZimbler::OkToSendData",
                "Internet Connected - %s, Handshake Complete - %s, ForceCache - %s, DateRqd - %s",
                YesNo(connected), YesNo(complete), YesNo(forceCache), FormatTimeOfDay(due).c_str());
    const bool intervalOver =
        !Dates::IsValid(due) || Dates::MillisecondsBetween(due, Dates::Now()) <= 0;
    return enabled && complete && connected && !forceCache && intervalOver && haveAccount ? 1 : 0;
}

void CZimbler::CacheSong(CSubmission record) {
    int allowCache;
    {
        CLockGuard hold(m_protocolLock);
        allowCache = m_settings.allowCache;
    }
    if (allowCache) {
        m_cache.AddSubmission(record);
    }
}

void CZimbler::SubmitSong(CSubmission record) {
    static const char* kModule = "CZimbler::SubmitSong";
    try {
        Debug().Log(5, kModule, "Submitting '%s'", record.GetDisplayName().c_str());
        record.SetPlayedNow();
        if (!IsEnabled()) {
            return;
        }
        if (!record.IsValid(1)) {
            std::string artist, title;
            {
                CLockGuard hold(m_lock);
                artist = m_currentTrack.artist;
                title = m_currentTrack.title;
            }
            Debug().Log(9, "CZimbler::TimerCallback", "Invalid Submission for %s - %s",
                        artist.c_str(), title.c_str());
            return;
        }
        AddLastSubmission(record);
        if (!OkToSendData()) {
            Debug().Log(5, kModule, "Not in a position to send data. Caching for later.");
            CacheSong(record);
            return;
        }
        // A new play never overtakes cached ones.
        if (m_cache.GetCount() > 0) {
            Debug().Log(5, kModule, "Cache hasn't been sent. Adding song to cache.");
            CacheSong(record);
            return;
        }
        std::string username, challengeResponse;
        {
            CLockGuard hold(m_protocolLock);
            username = m_settings.username;
            challengeResponse = m_challengeResponse;
        }
        if (challengeResponse.empty() || username.empty()) {
            Debug().Log(9, kModule, "Invalid or missing Uname/Password. Caching Song for later.");
            CacheSong(record);
            return;
        }
        SpawnThread(GetBodyPrefix(username, challengeResponse) + record.GetPostFragment(0),
                    Submission, record);
    } catch (const std::exception& e) {
        Debug().Log(9, kModule, "Exception occurred - %s", e.what());
        CacheSong(record);
    }
}

void CZimbler::ClearCache() {
    static const char* kModule = "CZimbler::ClearCache";
    double nextSend;
    int sending, haveChallenge;
    {
        CLockGuard hold(m_protocolLock);
        nextSend = Dates::Add(m_lastCacheSend, Dates::Span(0, 0, 0, kCacheSpacingSeconds));
        sending = m_cacheSendInProgress;
        haveChallenge = !m_challengeResponse.empty() && !m_username.empty();
    }
    const int cached = m_cache.GetCount();
    if (cached <= 0) {
        return;
    }
    Debug().Log(1, kModule, "Cache Size - %d, Sending Cache - %s, DateRqd - %s", cached,
                YesNo(sending), FormatTimeOfDay(nextSend).c_str());
    if (!OkToSendData() || sending) {
        return;
    }
    if (Dates::IsValid(nextSend) && Dates::MillisecondsBetween(Dates::Now(), nextSend) <= 0) {
        return;
    }
    // As for a single play: a batch without the challenge response would only be refused.
    if (!haveChallenge) {
        Debug().Log(9, kModule, "Invalid or missing Uname/Password. Cache not sent.");
        return;
    }
    Debug().Log(5, kModule, "Attempting to send cache file");

    const int n = cached < kMaxBatch ? cached : kMaxBatch;
    std::string batch;
    std::vector<CSubmission> sent;
    int appended = 0;
    for (int i = 0; i < n && i < m_cache.GetCount(); ++i) {
        const CSubmission entry = m_cache.GetAt(i);
        batch += entry.GetPostFragment(i);
        sent.push_back(entry);
        ++appended;
        Debug().Log(5, kModule, "Sending Cache entry '%s' @ %s", entry.GetDisplayName().c_str(),
                    entry.GetPlayedAt().c_str());
    }
    if (appended == 0) {
        Debug().Log(5, kModule, "Nothing to send");
        return;
    }
    std::string body;
    {
        CLockGuard hold(m_protocolLock);
        if (m_cacheSendInProgress) {
            return;
        }
        m_cacheBatch.swap(sent);
        // Set before the thread exists, so the answer (which clears it) always comes after.
        m_cacheSendInProgress = 1;
        body = GetBodyPrefix(m_settings.username, m_challengeResponse) + batch;
    }
    SpawnThread(body, CacheSubmission, CSubmission());
    Debug().Log(3, kModule, "Sending Cache File - %d entries, data len %d and URL is %s", appended,
                int(body.size()), MaskChallengeResponse(body).c_str());
}
