// CZimbler's refused plays: finding the one play of a batch that the service refuses, retrying it
// less and less often, setting it aside in refused.txt, waiting while the service refuses
// everything, sending the plays set aside again, and exporting the unsent plays.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
// A play is set aside only after this many refusals of it alone that count (the service took
// other plays in between), spread over at least an hour.
const int kRefusalsToSetAside = 3;
const int kSetAsideAfterSeconds = 3600;
const char kRefusedFileName[] = "refused.txt";
const char kUnsentCacheFile[] = "harkvale.99.cache";
// refused.txt's columns: the six of PlayLine, then the service's reason.
const size_t kRefusedColumns = 7;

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

std::string ReadWholeFile(const std::string& path) {
    std::string text;
    if (std::unique_ptr<IFile> file = FileSystem().Open(path, FileMode::Read)) {
        char chunk[4096];
        for (std::size_t got; (got = file->Read(chunk, sizeof(chunk))) > 0;) {
            text.append(chunk, got);
        }
    }
    return text;
}

// The whole lines of a text, each ended by CR LF (a piece cut short by a crash is left out).
std::vector<std::string> CrLfLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::vector<std::string> TabColumns(const std::string& line) {
    std::vector<std::string> columns;
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        columns.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) {
            return columns;
        }
        start = tab + 1;
    }
}

// A line of refused.txt as the record it was written from (its track id is not kept there);
// false when the line is not one.
bool ParseRefusedLine(const std::string& line, CSubmission& record) {
    const std::vector<std::string> columns = TabColumns(line);
    if (columns.size() != kRefusedColumns) {
        return false;
    }
    record.Clear();
    record.Set(Utf8ToAnsi(columns[0]), Utf8ToAnsi(columns[1]), Utf8ToAnsi(columns[2]),
               Utf8ToAnsi(columns[3]), Utf8ToAnsi(columns[5]), "");
    columns[4].copy(record.m_playedAt, std::min(columns[4].size(), sizeof(record.m_playedAt) - 1));
    return record.IsValid(1) != 0;
}

// The other player's data folder: "x64" inside the 32-bit player's, the 64-bit player's parent.
std::string OtherPlayersFolder(const std::string& dataDir) {
    const std::string x64 = "\\x64\\";
    if (dataDir.size() > x64.size() &&
        dataDir.compare(dataDir.size() - x64.size(), x64.size(), x64) == 0) {
        return dataDir.substr(0, dataDir.size() - x64.size() + 1);
    }
    return dataDir + "x64\\";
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

void CZimbler::NoteAccepted() {
    CLockGuard hold(m_protocolLock);
    ++m_acceptedSerial;
    m_allRefused = 0;
    m_allRefusedWait = 0;
}

bool CZimbler::WaitingAfterRefusals(int& seconds) {
    double retryAt;
    {
        CLockGuard hold(m_protocolLock);
        if (!m_allRefused) {
            return false;
        }
        retryAt = m_retryAllAt;
    }
    const int64_t left = Dates::SecondsBetween(retryAt, Dates::Now());
    seconds = left > 0 ? int(left) : 0;
    return Dates::MillisecondsBetween(retryAt, Dates::Now()) > 0;
}

void CZimbler::NoteBatchAccepted(const std::vector<CSubmission>& sent) {
    NoteAccepted();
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
    if (n < 1) {
        return;
    }
    const double now = Dates::Now();
    int refusals = 0, counted = 0, allRefusedWait = 0;
    bool allRefusedNow = false;
    double firstRefused = now;
    {
        CLockGuard hold(m_protocolLock);
        m_refusalReason = reason;
        const bool acceptedSince = m_acceptedSerial != m_refusedSerial;
        // Nothing taken since a play was refused alone, and now a request without it is refused
        // too: the service refuses everything (an outage, a clock far off), not these plays.
        for (const CRefusal& refusal : m_refusals) {
            if (!acceptedSince && refusal.refusedSerial == m_acceptedSerial &&
                std::none_of(sent.begin(), sent.end(), [&](const CSubmission& record) {
                    return SameRecord(record, refusal.record);
                })) {
                allRefusedNow = !m_allRefused;
                m_allRefused = 1;
            }
        }
        if (m_allRefused) {
            m_allRefusedWait = std::min(
                m_allRefusedWait ? 2 * m_allRefusedWait : kFirstRetrySeconds, kLastRetrySeconds);
            m_retryAllAt = Dates::Add(now, Dates::Span(0, 0, 0, m_allRefusedWait));
            allRefusedWait = m_allRefusedWait;
        }
        if (n > 1) {
            // One play refused takes the whole batch with it: send the plays in halves until the
            // refused one is alone, so every other play can go.
            m_suspects = n;
            m_batchLimit = (n + 1) / 2;
        } else {
            m_suspects = 0;
            m_batchLimit = kFullBatch;
            CRefusal* found = nullptr;
            for (CRefusal& refusal : m_refusals) {
                if (SameRecord(refusal.record, sent[0])) {
                    found = &refusal;
                }
            }
            // Its previous refusal: its own alone, else that of the batch it was found in.
            const int previous = found ? found->refusedSerial : m_refusedSerial;
            if (!found) {
                m_refusals.push_back(CRefusal{sent[0], 0, 0, 0, now, now});
                found = &m_refusals.back();
            }
            refusals = ++found->refusals;
            if (m_acceptedSerial != previous) {
                ++found->counted;
            }
            counted = found->counted;
            found->refusedSerial = m_acceptedSerial;
            firstRefused = found->firstRefused;
            int wait = kFirstRetrySeconds;
            for (int i = 1; i < refusals && wait < kLastRetrySeconds; ++i) {
                wait *= 2;
            }
            found->retryAt = Dates::Add(
                now, Dates::Span(0, 0, 0, wait < kLastRetrySeconds ? wait : kLastRetrySeconds));
        }
        m_refusedSerial = m_acceptedSerial;
    }
    if (allRefusedNow) {
        Debug().Log(9, kModule,
                    "ReqID %d, The service refuses every play (%s) - all plays are kept, the next "
                    "try in %d seconds",
                    requestId, reason.c_str(), allRefusedWait);
    }
    if (n > 1) {
        Debug().Log(5, kModule,
                    "ReqID %d, The service refused a batch of %d - sending it in "
                    "batches of %d",
                    requestId, n, (n + 1) / 2);
        return;
    }
    const CSubmission& record = sent[0];
    Debug().Log(5, kModule, "ReqID %d, The service refused '%s' @ %s (%d times so far)", requestId,
                record.GetDisplayName().c_str(), record.GetPlayedAt().c_str(), refusals);
    if (counted >= kRefusalsToSetAside &&
        Dates::SecondsBetween(now, firstRefused) >= kSetAsideAfterSeconds) {
        SetAside(record, reason, requestId);
    }
}

void CZimbler::SetAside(const CSubmission& record, const std::string& reason, int requestId) {
    static const char* kModule = "CZimbler::ThreadCallback";
    const std::string path = m_dataDir + kRefusedFileName;
    {
        // Written before the play leaves the cache: a play that cannot be written stays there.
        CLockGuard file(m_refusedLock);
        if (m_dataDir.empty() ||
            !AppendText(path, PlayLine(record) + '\t' + Column(reason) + "\r\n",
                        FileMode::Append)) {
            Debug().Log(9, kModule, "ReqID %d, Could not set aside refused play '%s' in %s",
                        requestId, record.GetDisplayName().c_str(), path.c_str());
            return;
        }
        m_cache->RemoveSent({record});
    }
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

void CZimbler::ReadSetAsidePlays() {
    if (m_dataDir.empty()) {
        return;
    }
    std::vector<std::string> lines;
    {
        CLockGuard file(m_refusedLock);
        lines = CrLfLines(ReadWholeFile(m_dataDir + kRefusedFileName));
    }
    int plays = 0;
    for (const std::string& line : lines) {
        CSubmission record;
        plays += ParseRefusedLine(line, record) ? 1 : 0;
    }
    CLockGuard hold(m_protocolLock);
    m_setAside = plays;
    if (!lines.empty() && m_refusalReason.empty()) {
        m_refusalReason = Utf8ToAnsi(TabColumns(lines.back()).back());
    }
}

std::string CZimbler::RefusalLine() {
    int count = 0;
    int allRefused;
    std::string reason;
    {
        CLockGuard hold(m_protocolLock);
        // A play refused only while everything was refused is not counted against it.
        for (const CRefusal& refusal : m_refusals) {
            count += refusal.counted > 0 ? 1 : 0;
        }
        count += m_setAside;
        reason = m_refusalReason;
        allRefused = m_allRefused;
    }
    if (allRefused) {
        return "\r\nWarning\tThe service refuses every play: " + reason;
    }
    if (count == 0) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "\r\nWarning\tThe service refuses %d play%s: ", count,
                  count == 1 ? "" : "s");
    return text + reason;
}

int CZimbler::SendRefusedPlaysAgain() {
    static const char* kModule = "CZimbler::SendRefusedPlaysAgain";
    if (m_dataDir.empty()) {
        return 0;
    }
    // Started disabled, the cache file was never read: it must be, before it is written.
    if (!m_cacheLoaded) {
        LoadCache();
    }
    const std::string path = m_dataDir + kRefusedFileName;
    int moved = 0, left = 0;
    {
        CLockGuard file(m_refusedLock);
        const std::string text = ReadWholeFile(path);
        const std::vector<std::string> lines = CrLfLines(text);
        CRecordList records;
        for (const std::string& line : lines) {
            CSubmission record;
            if (ParseRefusedLine(line, record)) {
                records.push_back(record);
            }
        }
        moved = records.empty() ? 0 : m_cache->Append(records);
        if (moved < 0) {
            Debug().Log(9, kModule, "The refused plays could not be moved back into the cache %s%s",
                        m_dataDir.c_str(), kUnsentCacheFile);
            return -1;
        }
        // Moved first, so a crash before the rewrite only sends a play twice (the service skips
        // an exact duplicate) and loses none. Lines that are no play are kept as they are.
        std::string rest;
        int play = 0;
        for (const std::string& line : lines) {
            CSubmission record;
            const bool isPlay = ParseRefusedLine(line, record);
            if (!isPlay || play++ >= moved) {
                rest += line + "\r\n";
                left += isPlay ? 1 : 0;
            }
        }
        // A last line without its line end (written by hand) is kept too.
        const size_t end = text.rfind("\r\n");
        rest += text.substr(end == std::string::npos ? 0 : end + 2);
        const std::string temporary = path + ".tmp";
        auto rewrite = [&] {
            return rest.empty() ? FileSystem().Delete(path) || !FileSystem().Exists(path)
                                : AppendText(temporary, rest, FileMode::Create) &&
                                      FileSystem().Replace(temporary, path);
        };
        // One more try, as for the cache file: a file held for a moment by another program (a
        // virus scanner, a backup) must not leave the plays just moved in refused.txt as well,
        // to be sent again.
        const bool rewritten = moved == 0 || rewrite() || rewrite();
        if (!rewritten) {
            FileSystem().Delete(temporary);
            Debug().Log(9, kModule, "%s could not be rewritten: its plays may be sent twice",
                        path.c_str());
            left = int(records.size());
        }
    }
    {
        CLockGuard hold(m_protocolLock);
        m_setAside = left;
        // The listener says the cause is mended: a wait after refusals of everything ends now.
        m_retryAllAt = Dates::Now();
    }
    Debug().Log(5, kModule, "%d refused plays moved back into the cache, %d left in %s", moved,
                left, path.c_str());
    return moved;
}

namespace {

// The export's lines of the plays in a cache: no reason in the last column.
int AddCachedPlays(const CRecordList& records, std::string& text) {
    for (const CSubmission& record : records) {
        text += PlayLine(record) + "\t\r\n";
    }
    return int(records.size());
}

// The export's lines of the plays set aside in `folder`'s refused.txt.
int AddSetAsidePlays(const std::string& folder, std::string& text) {
    int added = 0;
    for (const std::string& line : CrLfLines(ReadWholeFile(folder + kRefusedFileName))) {
        const std::vector<std::string> columns = TabColumns(line);
        if (columns.size() == kRefusedColumns) {
            // The service's reason marks a play set aside.
            const std::string& reason = columns.back();
            text += line.substr(0, line.rfind('\t')) + '\t' +
                    (reason.empty() ? std::string("refused") : reason) + "\r\n";
            ++added;
        }
    }
    return added;
}

// The plays a player that is not running keeps in `folder`: its cache, then those set aside.
int AddFolderPlays(const std::string& folder, std::string& text) {
    int added = 0;
    if (FileSystem().Exists(folder + kUnsentCacheFile)) {
        CCacheManager cache;
        cache.Load(folder, "");
        added += AddCachedPlays(cache.Entries(), text);
    }
    return added + AddSetAsidePlays(folder, text);
}

}  // namespace

const char CZimbler::kExportHeader[] =
    "Artist\tTitle\tAlbum\tLength\tTime played (UTC)\tFile\tRefused by the service\r\n";

int CZimbler::ExportUnsentPlays(const std::string& path) {
    // Started disabled, the cache file was never read: its plays are unsent all the same.
    if (!m_cacheLoaded && !m_dataDir.empty()) {
        LoadCache();
    }
    std::string text = kExportHeader;
    // One copy of each list: a batch answered meanwhile cannot shift the plays under the export.
    int exported = AddCachedPlays(m_cache->Entries(), text);
    if (!m_dataDir.empty()) {
        {
            CLockGuard file(m_refusedLock);
            exported += AddSetAsidePlays(m_dataDir, text);
        }
        // The other player's plays, 32-bit or 64-bit, which keeps its own folder.
        exported += AddFolderPlays(OtherPlayersFolder(m_dataDir), text);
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

int CZimbler::UnsentPlaysText(const std::string& dataDir, std::string& text) {
    text = kExportHeader;
    return AddFolderPlays(dataDir, text) + AddFolderPlays(OtherPlayersFolder(dataDir), text);
}
