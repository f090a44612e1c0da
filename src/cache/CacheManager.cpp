// CCacheManager: loading, saving, adding and removing cached records.
#include "cache/CacheManager.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>

#include "core/FileSystem.h"
#include "diagnostics/Debug.h"

namespace {

const char kDefaultFileName[] = "harkvale.99.cache";
const int kMaxEntries = 1000;

// Writes `entries` to `filePath` through a temporary file; false when any step failed.
bool WriteFile(const CRecordList& entries, const std::string& filePath) {
    // The new list goes to a temporary file in the same folder, reaches the disk, and only then
    // takes the cache file's place, so no moment leaves a half-written cache behind.
    const std::string temporaryPath = filePath + ".tmp";
    std::unique_ptr<IFile> file;
    if (!filePath.empty()) {
        file = FileSystem().Open(temporaryPath, FileMode::Create);
    }
    if (!file) {
        Debug().Log(9, "CCacheManager::Save", "Failed to open cache file %s", filePath.c_str());
        return false;
    }
    // One write of the whole list: records are stored byte for byte, one after another.
    bool written =
        entries.empty() || file->Write(entries.data(), entries.size() * sizeof(CSubmission));
    written = written && file->Flush();
    file.reset();
    if (!written || !FileSystem().Replace(temporaryPath, filePath)) {
        FileSystem().Delete(temporaryPath);
        Debug().Log(9, "CCacheManager::Save", "Failed to write cache file %s", filePath.c_str());
        return false;
    }
    return true;
}

bool SameRecord(const CSubmission& a, const CSubmission& b) {
    return std::memcmp(&a, &b, sizeof(CSubmission)) == 0;
}

// Removes the first record with the same bytes as `record`; false when there is none.
bool RemoveFirst(CRecordList& records, const CSubmission& record) {
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (SameRecord(*it, record)) {
            records.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace

bool CCacheManager::Load(const std::string& directory, const std::string& fileName) {
    Debug().Log(3, "CCacheManager::Load", "Loading from dir %s", directory.c_str());
    CLockGuard hold(m_lock);
    if (!directory.empty()) {
        m_directory = directory;
    }
    // An empty directory becomes a lone backslash: the root of the current drive.
    if (m_directory.empty() || m_directory.back() != '\\') {
        m_directory += '\\';
    }
    m_filePath = m_directory + (fileName.empty() ? kDefaultFileName : fileName);
    m_loaded = true;

    return ReadFile();
}

void CCacheManager::RetryLoad() {
    CLockGuard hold(m_lock);
    if (m_fileUnreadable) {
        ReadFile();
    }
}

bool CCacheManager::ReadFile() {
    // Opened before any lookup by path: each costs about a fifth of the whole load, and a
    // file that opens exists.
    std::unique_ptr<IFile> file = FileSystem().Open(m_filePath, FileMode::Read);
    if (!file && !FileSystem().Exists(m_filePath)) {
        m_errorText = "Cache file " + m_filePath + " doesn't exist";
        Debug().Log(1, "CCacheManager::Load", "%s", m_errorText.c_str());
        // Gone meanwhile: nothing is left to protect, and the entries may be written.
        m_fileUnreadable = false;
        return true;
    }

    // Records have a fixed size, so a damaged one does not shift the others: it is skipped and
    // reading goes on. A trailing piece shorter than a record is ignored. The records the file
    // holds, up to the cache's limit, are read in one call straight into the list's memory, which
    // is not cleared first: the load costs little more than the read. What lies beyond is read
    // record by record.
    CRecordList found;
    bool read = file != nullptr;
    if (file) {
        int64_t size = file->Size();
        if (size < 0) {
            size = FileSystem().Size(m_filePath);
        }
        const std::size_t expected =
            size > 0 ? std::min(std::size_t(size) / sizeof(CSubmission), std::size_t(kMaxEntries))
                     : 0;
        found.resize(expected);
        const std::size_t got =
            expected
                ? file->Read(found.data(), expected * sizeof(CSubmission)) / sizeof(CSubmission)
                : 0;
        found.resize(got);
        // Fewer records than the file's size promises: a failed read, not the file's end.
        read = got == expected;
        CSubmission record;
        while (read && file->Read(&record, sizeof(record)) == sizeof(record)) {
            found.push_back(record);
        }
        file.reset();
    }
    if (!read) {
        m_errorText = "Failed to open cache file " + m_filePath;
        if (!m_fileUnreadable) {
            m_fileUnreadable = true;
            Debug().Log(9, "CCacheManager::LoadCacheFile", "%s", m_errorText.c_str());
        }
        return false;
    }
    const auto validEnd = std::remove_if(
        found.begin(), found.end(), [](const CSubmission& record) { return !record.IsValid(1); });
    const bool malformed = validEnd != found.end();
    found.erase(validEnd, found.end());
    // A play written ahead of its request is held apart: read again, it is no second play.
    for (const CSubmission& record : m_inFlight) {
        RemoveFirst(found, record);
    }
    if (malformed) {
        m_errorText = "Load Failed. Malformed Cache File";
        Debug().Log(9, "CCacheManager::Load", "%s", m_errorText.c_str());
    }
    if (m_fileUnreadable) {
        MergeIntoEntries(found);
        m_fileUnreadable = false;
    } else {
        m_entries.swap(found);
    }
    Debug().Log(5, "CCacheManager::Load", "Loaded %d entries", static_cast<int>(m_entries.size()));
    return !malformed;
}

void CCacheManager::MergeIntoEntries(const CRecordList& fromFile) {
    // A record both in the file and in memory is one play, kept once.
    std::vector<bool> matched(fromFile.size(), false);
    CRecordList merged = fromFile;
    for (const CSubmission& entry : m_entries) {
        bool inFile = false;
        for (size_t i = 0; i < fromFile.size() && !inFile; ++i) {
            if (!matched[i] && SameRecord(fromFile[i], entry)) {
                matched[i] = inFile = true;
            }
        }
        if (!inFile) {
            merged.push_back(entry);
        }
    }
    // Oldest first; the file's records go first among plays of the same second.
    std::stable_sort(merged.begin(), merged.end(), [](const CSubmission& a, const CSubmission& b) {
        return std::strncmp(a.m_playedAt, b.m_playedAt, sizeof(a.m_playedAt)) < 0;
    });
    if (static_cast<int>(merged.size()) > kMaxEntries) {
        merged.resize(kMaxEntries);
        m_errorText = "Cache size limit reached";
    }
    m_entries.swap(merged);
}

void CCacheManager::Save() {
    Store(false);
}

void CCacheManager::Store(bool deleteWhenEmpty) {
    // Saves take turns, and each copies the list once its turn has come, so the save that ends
    // last always wrote the newest list. The list's lock is held only for the copy: readers (the
    // status text on the player's thread) never wait for the disk.
    CLockGuard saving(m_saveLock);
    CRecordList entries;
    std::string filePath;
    {
        CLockGuard hold(m_lock);
        if (m_fileUnreadable) {
            ReadFile();
        }
        if (m_fileUnreadable) {
            Debug().Log(3, "CCacheManager::Save", "Cache file %s unreadable, %d entries kept",
                        m_filePath.c_str(), static_cast<int>(m_entries.size()));
            m_saveFailed = true;  // the new records live in memory only
            return;
        }
        entries = FileImage();
        filePath = m_filePath;
        // Failed until it is done: a save cut short by a throw is retried (RetrySave).
        m_saveFailed = true;
    }
    if (deleteWhenEmpty && entries.empty()) {
        // A file left behind would send its plays again at the next start: an empty one takes
        // its place, else the next tick tries again.
        const bool gone = filePath.empty() || FileSystem().Delete(filePath) ||
                          !FileSystem().Exists(filePath) || WriteFile(entries, filePath);
        NoteSaveResult(!gone);
        return;
    }
    Debug().Log(3, "CCacheManager::Save", "Saving submissions...");
    // One more try: a file held for a moment by another program (a virus scanner, a backup) must
    // not leave the plays of this change in memory only.
    if (!WriteFile(entries, filePath) && (filePath.empty() || !WriteFile(entries, filePath))) {
        NoteSaveResult(true);
        return;
    }
    NoteSaveResult(false);
    Debug().Log(3, "CCacheManager::Save", "Saved %d entries", static_cast<int>(entries.size()));
}

void CCacheManager::RetrySave() {
    if (SaveFailed()) {
        Store(true);
    }
}

bool CCacheManager::Merge(const CRecordList& records) {
    CLockGuard saving(m_saveLock);
    CLockGuard hold(m_lock);
    if (m_fileUnreadable || m_filePath.empty() ||
        m_entries.size() + m_inFlight.size() + records.size() > std::size_t(kMaxEntries)) {
        return false;
    }
    const CRecordList before = m_entries;
    MergeIntoEntries(records);
    if (!WriteFile(FileImage(), m_filePath)) {
        m_entries = before;
        return false;
    }
    m_saveFailed = false;
    return true;
}

CCacheManager::TakeOverResult CCacheManager::TakeOver(const std::string& path, int& taken,
                                                      int& left) {
    taken = 0;
    left = 0;
    std::unique_ptr<IFile> file = FileSystem().Open(path, FileMode::Read);
    int64_t size = file ? file->Size() : -1;
    if (file && size < 0) {
        size = FileSystem().Size(path);
    }
    if (size < 0) {
        return TakeOverResult::Unreadable;
    }
    // Counted in 64 bits: a leftover may be larger than the 32-bit player's address space. A
    // trailing piece shorter than a record is ignored, as in the cache file.
    const int64_t total = size / int64_t(sizeof(CSubmission));
    int64_t room = 0;
    {
        CLockGuard hold(m_lock);
        room = std::max(int64_t(0),
                        int64_t(kMaxEntries) - int64_t(m_entries.size() + m_inFlight.size()));
    }
    // Read in pieces no larger than the room left, until the records that join fill it.
    CRecordList records;
    CRecordList piece;
    int64_t read = 0;
    while (read < total && int64_t(records.size()) < room) {
        piece.resize(std::size_t(std::min(total - read, room - int64_t(records.size()))));
        const std::size_t bytes = piece.size() * sizeof(CSubmission);
        if (file->Read(piece.data(), bytes) != bytes) {
            return TakeOverResult::Unreadable;
        }
        read += int64_t(piece.size());
        for (const CSubmission& record : piece) {
            if (record.IsValid(1) && !Holds(record)) {
                records.push_back(record);
            }
        }
    }
    left = int(std::min(total - read, int64_t(INT_MAX)));
    if (records.empty() && read < total) {
        return TakeOverResult::Done;  // no room: the leftover stays as it is
    }
    // What does not fit goes to a new file, a piece at a time, to take the leftover's place.
    const std::string restPath = path + ".tmp";
    if (read < total) {
        std::unique_ptr<IFile> rest = FileSystem().Open(restPath, FileMode::Create);
        bool copied = rest != nullptr;
        for (int64_t done = read; copied && done < total; done += int64_t(piece.size())) {
            piece.resize(std::size_t(std::min(total - done, int64_t(kMaxEntries))));
            const std::size_t bytes = piece.size() * sizeof(CSubmission);
            copied = file->Read(piece.data(), bytes) == bytes && rest->Write(piece.data(), bytes);
        }
        copied = copied && rest->Flush();
        rest.reset();
        if (!copied) {
            FileSystem().Delete(restPath);
            return TakeOverResult::NotGivenUp;
        }
    }
    file.reset();
    if (!records.empty() && !Merge(records)) {
        FileSystem().Delete(restPath);
        return TakeOverResult::ListNotWritten;
    }
    // Merged first, so a crash loses nothing; given up only then, since a file still holding
    // them would be taken again at the next start, after the service had their plays.
    FileSystem().MakeWritable(path);
    const bool givenUp =
        read < total ? FileSystem().Replace(restPath, path) : FileSystem().Delete(path);
    if (!givenUp) {
        FileSystem().Delete(restPath);
        // Their plays stay in the leftover alone, for a later start to take.
        RemoveSent(std::vector<CSubmission>(records.begin(), records.end()));
        return TakeOverResult::NotGivenUp;
    }
    taken = int(records.size());
    return TakeOverResult::Done;
}

int CCacheManager::Append(const CRecordList& records) {
    CLockGuard saving(m_saveLock);
    CLockGuard hold(m_lock);
    if (m_fileUnreadable || m_filePath.empty()) {
        return -1;
    }
    const CRecordList before = m_entries;
    int taken = 0;
    for (const CSubmission& record : records) {
        const bool held =
            std::any_of(m_entries.begin(), m_entries.end(),
                        [&](const CSubmission& entry) { return SameRecord(entry, record); });
        if (!held) {
            if (static_cast<int>(m_entries.size() + m_inFlight.size()) >= kMaxEntries) {
                break;
            }
            m_entries.push_back(record);
        }
        ++taken;
    }
    if (m_entries.size() != before.size()) {
        if (!WriteFile(FileImage(), m_filePath)) {
            m_entries = before;
            return -1;
        }
        m_saveFailed = false;
    }
    return taken;
}

CRecordList CCacheManager::Entries() {
    CLockGuard hold(m_lock);
    return FileImage();
}

CRecordList CCacheManager::FileImage() const {
    CRecordList image = m_entries;
    image.insert(image.end(), m_inFlight.begin(), m_inFlight.end());
    return image;
}

void CCacheManager::NoteSaveResult(bool failed) {
    CLockGuard hold(m_lock);
    m_saveFailed = failed;
}

bool CCacheManager::AddSubmission(CSubmission record) {
    Debug().Log(3, "CCacheManager::AddSubmission", "Adding submission %s",
                record.GetDisplayName().c_str());
    return AddAndSave(m_entries, record);
}

bool CCacheManager::AddInFlight(CSubmission record) {
    return AddAndSave(m_inFlight, record);
}

bool CCacheManager::AddAndSave(CRecordList& list, const CSubmission& record) {
    {
        CLockGuard hold(m_lock);
        if (static_cast<int>(m_entries.size() + m_inFlight.size()) >= kMaxEntries) {
            m_errorText = "Cache size limit reached";
            return false;
        }
        list.push_back(record);
    }
    Save();
    return true;
}

bool CCacheManager::EndInFlight(const CSubmission& record, bool accepted) {
    {
        CLockGuard hold(m_lock);
        if (!RemoveFirst(m_inFlight, record)) {
            return false;
        }
        if (!accepted) {
            // The file holds it already: it only joins the plays a batch may pick.
            m_entries.push_back(record);
            return true;
        }
    }
    Store(true);
    return true;
}

int CCacheManager::GetCount() {
    CLockGuard hold(m_lock);
    return static_cast<int>(m_entries.size());
}

bool CCacheManager::IsFull() {
    CLockGuard hold(m_lock);
    return static_cast<int>(m_entries.size() + m_inFlight.size()) >= kMaxEntries;
}

bool CCacheManager::Holds(const CSubmission& record) {
    CLockGuard hold(m_lock);
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const CSubmission& entry) { return SameRecord(entry, record); });
}

CSubmission CCacheManager::GetAt(int index) {
    CLockGuard hold(m_lock);
    // Callers check the count first; a stale index gets a cleared (invalid) record.
    if (index < 0 || index >= static_cast<int>(m_entries.size())) {
        return CSubmission();
    }
    return m_entries[index];
}

void CCacheManager::RemoveAt(int index) {
    Debug().Log(3, "CCacheManager::RemoveAt", "Removing %d", index);
    {
        CLockGuard hold(m_lock);
        if (index < 0 || index >= static_cast<int>(m_entries.size())) {
            return;
        }
        m_entries.erase(m_entries.begin() + index);
    }
    Store(true);
}

void CCacheManager::RemoveSent(const std::vector<CSubmission>& sent) {
    {
        CLockGuard hold(m_lock);
        bool removed = false;
        for (const CSubmission& record : sent) {
            for (size_t i = 0; i < m_entries.size(); ++i) {
                if (SameRecord(m_entries[i], record)) {
                    Debug().Log(3, "CCacheManager::RemoveAt", "Removing %d", static_cast<int>(i));
                    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
                    removed = true;
                    break;
                }
            }
        }
        if (!removed) {
            return;
        }
    }
    Store(true);
}

std::pair<int, long> CCacheManager::GetFileInfo() {
    const int count = GetCount();
    std::string path;
    int64_t inFlightBytes = 0;
    {
        CLockGuard hold(m_lock);
        path = m_filePath;
        inFlightBytes = int64_t(m_inFlight.size() * sizeof(CSubmission));
    }
    // Plays in flight are not counted, so their bytes are not either.
    int64_t size = path.empty() ? -1 : FileSystem().Size(path) - inFlightBytes;
    return {count, size < 0 ? 0L : static_cast<long>(size)};
}

bool CCacheManager::SaveFailed() {
    CLockGuard hold(m_lock);
    return m_saveFailed;
}

std::string CCacheManager::GetErrorText() {
    CLockGuard hold(m_lock);
    return m_errorText;
}

bool CCacheManager::IsLoaded() {
    CLockGuard hold(m_lock);
    return m_loaded;
}

std::shared_ptr<CCacheManager> CCacheManager::ForFolder(const std::string& directory) {
    static CLock lock;
    static std::map<std::string, std::weak_ptr<CCacheManager>> caches;
    CLockGuard hold(lock);
    std::weak_ptr<CCacheManager>& slot = caches[directory];
    std::shared_ptr<CCacheManager> cache = slot.lock();
    if (!cache) {
        cache = std::make_shared<CCacheManager>();
        slot = cache;
    }
    return cache;
}
