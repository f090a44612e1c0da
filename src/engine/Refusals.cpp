// CZimbler's refused plays: finding the one play of a batch that the service refuses, retrying it
// less and less often, setting it aside in refused.txt, and exporting the unsent plays.
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Dates.h"
#include "core/FileSystem.h"
#include "diagnostics/Debug.h"
#include "engine/Zimbler.h"
#include "protocol/RequestEncoding.h"
#include "protocol/Text.h"

namespace {

const int kFullBatch = 50;
const int kFirstRetrySeconds = 15;
const int kLastRetrySeconds = 3600;
// A play is set aside only after this many refusals of it alone, spread over at least an hour.
const int kRefusalsToSetAside = 3;
const int kSetAsideAfterSeconds = 3600;

// A field for a tab-separated line: UTF-8, with no tab or line break inside.
std::string Column(const std::string& text) {
    std::string utf8 = AnsiToUtf8(text);
    for (char& c : utf8) {
        if (c == '\t' || c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return utf8;
}

// artist, title, album, length, time played (UTC), file.
std::string PlayLine(const CSubmission& record) {
    return Column(record.GetArtist()) + '\t' + Column(record.GetTitle()) + '\t' +
           Column(record.GetAlbum()) + '\t' + Column(record.GetLength()) + '\t' +
           Column(record.GetPlayedAt()) + '\t' + Column(record.GetPath());
}

bool SameRecord(const CSubmission& a, const CSubmission& b) {
    return std::memcmp(&a, &b, sizeof(CSubmission)) == 0;
}

bool AppendText(const std::string& path, const std::string& text, FileMode mode) {
    std::unique_ptr<IFile> file = FileSystem().Open(path, mode);
    return file && file->Write(text.data(), text.size()) && file->Flush();
}

}  // namespace

int CZimbler::BatchLimit() {
    CLockGuard hold(m_protocolLock);
    return m_batchLimit;
}

int CZimbler::RefusalState(const CSubmission& record, double now) {
    CLockGuard hold(m_protocolLock);
    for (const CRefusal& refusal : m_refusals) {
        if (SameRecord(refusal.record, record)) {
            return Dates::MillisecondsBetween(refusal.retryAt, now) > 0 ? kRefusalWaiting
                                                                        : kRefusalDue;
        }
    }
    return kNotRefused;
}

void CZimbler::NoteBatchAccepted(const std::vector<CSubmission>& sent) {
    CLockGuard hold(m_protocolLock);
    for (const CSubmission& record : sent) {
        for (auto it = m_refusals.begin(); it != m_refusals.end(); ++it) {
            if (SameRecord(it->record, record)) {
                m_refusals.erase(it);
                break;
            }
        }
    }
    // The plays under suspicion all went through: the refusal did not come again.
    m_suspects -= int(sent.size());
    if (m_suspects <= 0) {
        m_suspects = 0;
        m_batchLimit = kFullBatch;
    }
}

void CZimbler::NoteBatchRefused(const std::vector<CSubmission>& sent, const std::string& reason,
                                int requestId) {
    static const char* kModule = "CZimbler::ThreadCallback";
    const int n = int(sent.size());
    if (n > 1) {
        // One play refused takes the whole batch with it: send the plays in halves until the
        // refused one is alone, so every other play can go.
        {
            CLockGuard hold(m_protocolLock);
            m_suspects = n;
            m_batchLimit = (n + 1) / 2;
        }
        Debug().Log(5, kModule,
                    "ReqID %d, The service refused a batch of %d - sending it in "
                    "batches of %d",
                    requestId, n, (n + 1) / 2);
        return;
    }
    if (n != 1) {
        return;
    }
    const CSubmission& record = sent[0];
    const double now = Dates::Now();
    int refusals = 0;
    double firstRefused = now;
    {
        CLockGuard hold(m_protocolLock);
        m_suspects = 0;
        m_batchLimit = kFullBatch;
        m_refusalReason = reason;
        CRefusal* found = nullptr;
        for (CRefusal& refusal : m_refusals) {
            if (SameRecord(refusal.record, record)) {
                found = &refusal;
            }
        }
        if (!found) {
            m_refusals.push_back(CRefusal{record, 0, now, now});
            found = &m_refusals.back();
        }
        refusals = ++found->refusals;
        firstRefused = found->firstRefused;
        int wait = kFirstRetrySeconds;
        for (int i = 1; i < refusals && wait < kLastRetrySeconds; ++i) {
            wait *= 2;
        }
        found->retryAt = Dates::Add(
            now, Dates::Span(0, 0, 0, wait < kLastRetrySeconds ? wait : kLastRetrySeconds));
    }
    Debug().Log(5, kModule, "ReqID %d, The service refused '%s' @ %s (%d times so far)", requestId,
                record.GetDisplayName().c_str(), record.GetPlayedAt().c_str(), refusals);
    if (refusals >= kRefusalsToSetAside &&
        Dates::SecondsBetween(now, firstRefused) >= kSetAsideAfterSeconds) {
        SetAside(record, reason, requestId);
    }
}

void CZimbler::SetAside(const CSubmission& record, const std::string& reason, int requestId) {
    static const char* kModule = "CZimbler::ThreadCallback";
    const std::string path = m_dataDir + "refused.txt";
    // Written before the play leaves the cache: a play that cannot be written stays there.
    if (m_dataDir.empty() ||
        !AppendText(path, PlayLine(record) + '\t' + Column(reason) + "\r\n", FileMode::Append)) {
        Debug().Log(9, kModule, "ReqID %d, Could not set aside refused play '%s' in %s", requestId,
                    record.GetDisplayName().c_str(), path.c_str());
        return;
    }
    m_cache->RemoveSent({record});
    {
        CLockGuard hold(m_protocolLock);
        for (auto it = m_refusals.begin(); it != m_refusals.end(); ++it) {
            if (SameRecord(it->record, record)) {
                m_refusals.erase(it);
                break;
            }
        }
        ++m_setAside;
    }
    Debug().Log(9, kModule, "ReqID %d, The service keeps refusing '%s' @ %s (%s) - set aside in %s",
                requestId, record.GetDisplayName().c_str(), record.GetPlayedAt().c_str(),
                reason.c_str(), path.c_str());
}

std::string CZimbler::RefusalLine() {
    int count;
    std::string reason;
    {
        CLockGuard hold(m_protocolLock);
        count = int(m_refusals.size()) + m_setAside;
        reason = m_refusalReason;
    }
    if (count == 0) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "\r\nWarning\tThe service refuses %d play%s: ", count,
                  count == 1 ? "" : "s");
    return text + reason;
}

int CZimbler::ExportUnsentPlays(const std::string& path) {
    // Started disabled, the cache file was never read: its plays are unsent all the same.
    if (!m_cacheLoaded && !m_dataDir.empty()) {
        LoadCache();
    }
    std::string text = "Artist\tTitle\tAlbum\tLength\tTime played (UTC)\tFile\r\n";
    const int count = m_cache->GetCount();
    for (int i = 0; i < count; ++i) {
        text += PlayLine(m_cache->GetAt(i)) + "\r\n";
    }
    // The plays set aside, without the service's reason.
    int exported = count;
    if (!m_dataDir.empty()) {
        if (std::unique_ptr<IFile> file =
                FileSystem().Open(m_dataDir + "refused.txt", FileMode::Read)) {
            std::string refused;
            char chunk[4096];
            for (std::size_t got; (got = file->Read(chunk, sizeof(chunk))) > 0;) {
                refused.append(chunk, got);
            }
            for (size_t start = 0, end; (end = refused.find("\r\n", start)) != std::string::npos;
                 start = end + 2) {
                const std::string line = refused.substr(start, end - start);
                text += line.substr(0, line.rfind('\t')) + "\r\n";
                ++exported;
            }
        }
    }
    if (!AppendText(path, text, FileMode::Create)) {
        Debug().Log(9, "CZimbler::ExportUnsentPlays", "Could not write the unsent plays to %s",
                    path.c_str());
        return -1;
    }
    Debug().Log(5, "CZimbler::ExportUnsentPlays", "%d unsent plays written to %s", exported,
                path.c_str());
    return exported;
}
