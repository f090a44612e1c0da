// CZimbler's dispatch: the send gate, single submissions, caching and the cache batches.
#include <utility>

#include "core/Dates.h"
#include "diagnostics/CatchAll.h"
#include "diagnostics/Debug.h"
#include "engine/Zimbler.h"
#include "protocol/RequestEncoding.h"
#include "protocol/Text.h"

namespace {

const int kCacheSpacingSeconds = 15;
// ClearCache's steps log under its name.
const char kClearCacheModule[] = "CZimbler::ClearCache";

const char* YesNo(int flag) {
    return flag ? "Yes" : "No";
}

// The batch's part of the body, each play numbered from 0, and each logged.
std::string BatchText(const std::vector<CSubmission>& sent) {
    std::string batch;
    int appended = 0;
    for (const CSubmission& entry : sent) {
        batch += GetPostFragment(entry, appended++);
        Debug().Log(5, kClearCacheModule, "Sending Cache entry '%s' @ %s",
                    entry.GetDisplayName().c_str(), entry.GetPlayedAt().c_str());
    }
    return batch;
}

}  // namespace

int CZimbler::OkToSendData() {
    const ProtocolState state = Snapshot();
    const double due =
        Dates::Add(state.lastServerContact, Dates::Span(0, 0, 0, state.submitInterval));
    const int complete = state.handshakeComplete;
    const int forceCache = state.settings.forceCache;
    const bool haveAccount = !state.settings.password.empty() && !state.settings.username.empty();
    const int connected = InternetConnected();
    Debug().Log(1, "CZimbler::OkToSendData",
                "Internet Connected - %s, Handshake Complete - %s, ForceCache - %s, DateRqd - %s",
                YesNo(connected), YesNo(complete), YesNo(forceCache), FormatTimeOfDay(due).c_str());
    const bool intervalOver =
        !Dates::IsValid(due) || Dates::MillisecondsBetween(due, Dates::Now()) <= 0;
    return state.settings.enabled && complete && connected && !forceCache && intervalOver &&
                   haveAccount
               ? 1
               : 0;
}

void CZimbler::CacheSong(CSubmission record) {
    // A single play written ahead of its request is in the file already: it only becomes a
    // cached play like the others, whatever allowcache says now.
    if (m_cache->EndInFlight(record, false)) {
        m_cache->RetrySave();
        if (m_cache->SaveFailed()) {
            NotePlaysLost(kCacheUnwritable);
        }
        return;
    }
    // One copy of a play: a save that threw after adding it leaves it held already; it is only
    // saved again.
    if (m_cache->Holds(record)) {
        m_cache->Save();
        return;
    }
    if (!GetSettings().allowCache) {
        NotePlaysLost(kCachingOff);
    } else if (!m_cache->AddSubmission(record)) {
        NotePlaysLost(kCacheFull);
    } else if (m_cache->SaveFailed()) {
        NotePlaysLost(kCacheUnwritable);
    } else {
        m_playsLost = 0;
    }
}

void CZimbler::NotePlaysLost(int cause) {
    if (m_playsLost.fetch_or(cause) & cause) {
        return;
    }
    static const char* kModule = "CZimbler::CacheSong";
    if (cause == kCacheUnwritable) {
        Debug().Log(9, kModule,
                    "Plays that cannot be sent are kept in memory only: the cache file in %s "
                    "cannot be written",
                    m_dataDir.empty() ? "%LOCALAPPDATA%\\Harkvale" : m_dataDir.c_str());
    } else if (cause == kCacheFull) {
        Debug().Log(9, kModule, "Plays are being lost: the cache is full");
    } else {
        Debug().Log(9, kModule, "Plays that cannot be sent are lost: caching is off (allowcache)");
    }
}

void CZimbler::SubmitSong(CSubmission record) {
    static const char* kModule = "CZimbler::SubmitSong";
    bool spawned = false;
    const EdgeOutcome outcome = CatchAll(kModule, [&] {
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
        if (m_cache->GetCount() > 0) {
            Debug().Log(5, kModule, "Cache hasn't been sent. Adding song to cache.");
            CacheSong(record);
            return;
        }
        const ProtocolState state = Snapshot();
        const std::string& username = state.settings.username;
        const std::string& challengeResponse = state.challengeResponse;
        if (challengeResponse.empty() || username.empty()) {
            Debug().Log(9, kModule, "Invalid or missing Uname/Password. Caching Song for later.");
            CacheSong(record);
            return;
        }
        std::string body = GetBodyPrefix(username, challengeResponse) + GetPostFragment(record, 0);
        // Written ahead, here on the tick: a crash while the request runs loses nothing, and
        // the service's OK takes it out again. A full cache sends it as before.
        if (state.settings.allowCache) {
            m_cache->AddInFlight(record);
        }
        spawned = true;
        SpawnThread(std::move(body), Submission, record);
    });
    // Before SpawnThread, or inside it, which then cached the play itself.
    if (outcome != EdgeOutcome::Completed && !spawned) {
        CacheSong(record);
    }
}

void CZimbler::ClearCache() {
    m_cache->RetrySave();
    if (!CacheSendDue()) {
        return;
    }
    bool skipped = false;
    std::vector<CSubmission> sent = PickCacheBatch(skipped);
    if (sent.empty() && skipped) {
        return;
    }
    Debug().Log(5, kClearCacheModule, "Attempting to send cache file");
    const std::string batch = BatchText(sent);
    if (sent.empty()) {
        Debug().Log(5, kClearCacheModule, "Nothing to send");
        return;
    }
    SendCacheBatch(std::move(sent), batch);
}

bool CZimbler::CacheSendDue() {
    const ProtocolState state = Snapshot();
    const double nextSend =
        Dates::Add(state.lastCacheSend, Dates::Span(0, 0, 0, kCacheSpacingSeconds));
    const int sending = state.cacheSendInProgress;
    const int haveChallenge = !state.challengeResponse.empty() && !state.settings.username.empty();
    const int cached = m_cache->GetCount();
    if (cached <= 0) {
        return false;
    }
    Debug().Log(1, kClearCacheModule, "Cache Size - %d, Sending Cache - %s, DateRqd - %s", cached,
                YesNo(sending), FormatTimeOfDay(nextSend).c_str());
    if (!OkToSendData() || sending) {
        return false;
    }
    // While the service refuses everything, the batches wait longer each time, up to an hour.
    int refusalWait = 0;
    if (WaitingAfterRefusals(refusalWait)) {
        return false;
    }
    if (Dates::IsValid(nextSend) && Dates::MillisecondsBetween(Dates::Now(), nextSend) <= 0) {
        return false;
    }
    // As for a single play: a batch without the challenge response would only be refused.
    if (!haveChallenge) {
        Debug().Log(9, kClearCacheModule, "Invalid or missing Uname/Password. Cache not sent.");
        return false;
    }
    return true;
}

std::vector<CSubmission> CZimbler::PickCacheBatch(bool& skipped) {
    // The oldest plays, but none that the service refused and that waits for its next try; one
    // whose try is due goes alone, so that it cannot take others with it again.
    const int limit = BatchLimit();
    const double now = Dates::Now();
    std::vector<CSubmission> sent;
    for (int i = 0; int(sent.size()) < limit && i < m_cache->GetCount(); ++i) {
        const CSubmission entry = m_cache->GetAt(i);
        const int refused = RefusalState(entry, now);
        if (refused == kRefusalWaiting) {
            skipped = true;
            continue;
        }
        if (refused == kRefusalDue && !sent.empty()) {
            break;
        }
        sent.push_back(entry);
        if (refused == kRefusalDue) {
            break;
        }
    }
    return sent;
}

void CZimbler::SendCacheBatch(std::vector<CSubmission> sent, const std::string& batch) {
    // Counted first: the claim takes the records over.
    const int appended = int(sent.size());
    ProtocolState claimed;
    if (!BeginCacheSend(sent, claimed)) {
        return;
    }
    const std::string body =
        GetBodyPrefix(claimed.settings.username, claimed.challengeResponse) + batch;
    SpawnThread(body, CacheSubmission, CSubmission());
    Debug().Log(3, kClearCacheModule, "Sending Cache File - %d entries, data len %d and URL is %s",
                appended, int(body.size()), MaskChallengeResponse(body).c_str());
}
