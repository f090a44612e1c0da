// CCacheManager: the plays not yet accepted by the service, in memory and in the cache file.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/Submission.h"
#include "core/Threading.h"

// Memory for records that is not cleared before use: a load reads the file straight into it, and
// every other record placed there is a copy. Records are plain bytes (see CSubmission).
template <typename T>
struct CUnclearedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = CUnclearedAllocator<U>;
    };
    CUnclearedAllocator() = default;
    template <typename U>
    CUnclearedAllocator(const CUnclearedAllocator<U>&) {}
    template <typename U>
    void construct(U*) {}
    template <typename U, typename... Arguments>
    void construct(U* place, Arguments&&... arguments) {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
};
using CRecordList = std::vector<CSubmission, CUnclearedAllocator<CSubmission>>;

// The cache file is the records' 803-byte images one after another, oldest first, with no
// header. It is rewritten whole at every change, through a temporary file that replaces it in one
// step, so a crash leaves either the old list or the new one on disk. A file that exists but could
// not be read (another program holds it, access denied) is never replaced or deleted: new records
// stay in memory, and each change and each RetryLoad try the file again and merge it in.
class CCacheManager {
  public:
    CCacheManager() = default;
    virtual ~CCacheManager() = default;
    CCacheManager(const CCacheManager&) = delete;
    CCacheManager& operator=(const CCacheManager&) = delete;

    // Sets the file path (the directory, a backslash, then `fileName` or "harkvale.99.cache") and
    // replaces the entries with the file's valid records. False when the file cannot be opened or
    // read (the entries are kept, and merged with the file once it can be read) or held malformed
    // records (those are skipped; the valid ones stay loaded).
    bool Load(const std::string& directory, const std::string& fileName);
    // When the file could not be read so far, tries again and merges it in.
    void RetryLoad();
    void Save();
    // Writes the list again when the last save failed (the tick calls it): a failed rewrite must
    // not leave plays the service accepted on disk until the next change.
    void RetrySave();
    // Merges `records` into the list (oldest first, a record held already kept once) and writes
    // it; false, with the list as it was, when they do not all fit beside the records held (those
    // are never pushed out) or the file could not be written.
    bool Merge(const CRecordList& records);
    // Takes over the cache file `path` that an earlier version left. Its records join the list
    // only as far as there is room: the list's own records always stay, and a leftover of any
    // size is never held in memory beyond what fits. The list is written first; then what did not
    // fit is written back to `path` for a later take-over, or `path` is removed once nothing is
    // left in it (made writable first, else a read-only file would be taken again at every
    // start). `taken` and `left` count the records that joined and those still in `path`. Any
    // result but Done leaves the list and `path` as they were.
    enum class TakeOverResult { Done, Unreadable, ListNotWritten, NotGivenUp };
    TakeOverResult TakeOver(const std::string& path, int& taken, int& left);
    // Appends as many of `records` as there is room for, in their order (one held already is
    // kept once), and writes the list once: the number of `records` the cache now holds, from
    // the first on, or -1, with the list as it was, when the file could not be written.
    int Append(const CRecordList& records);
    // A copy of every unsent play, taken in one step: the list, then the plays in flight (they
    // are in the file too, and not sent until the service's OK).
    CRecordList Entries();
    // Appends the record and saves; false when 1000 records are already held.
    bool AddSubmission(CSubmission record);
    // Writes a single play ahead of its request: saved with the others, but passed over by
    // GetCount, GetAt and GetFileInfo (so no batch picks it and the status does not count it)
    // until EndInFlight. In the file it is a cached play like any other, so a crash at any
    // moment loses nothing. False when 1000 records are already held.
    bool AddInFlight(CSubmission record);
    // The in-flight play's request has ended: accepted, it leaves the cache (saved); otherwise
    // it stays as a cached play, which the file holds already. False when it was not in flight.
    bool EndInFlight(const CSubmission& record, bool accepted);
    int GetCount();
    // True while 1000 records are held: AddSubmission refuses more.
    bool IsFull();
    // Whether a record with the same bytes is held.
    bool Holds(const CSubmission& record);
    CSubmission GetAt(int index);
    // Removes one record and saves; the file is deleted when the last record leaves (emptied,
    // when it cannot be deleted).
    void RemoveAt(int index);
    // Removes the records of an accepted batch in one step and saves once, so a crash never
    // leaves part of it behind: for each, the first entry with the same bytes (normally the
    // oldest; a merge may have put older records from the file in front of them meanwhile).
    void RemoveSent(const std::vector<CSubmission>& sent);
    // The number of records and the size of the cache file (0 when it cannot be examined).
    std::pair<int, long> GetFileInfo();
    std::string GetErrorText();
    // True once Load has run.
    bool IsLoaded();
    // True while the last save could not write the cache file (it failed, or the file could not
    // be read so far): the newest records live in memory only, or an emptied file is still there.
    bool SaveFailed();

    // The one cache of the files in `directory` in this process: every engine of the process
    // that keeps its files there shares it, so a released engine's late answer changes the same
    // list a live engine keeps, and no engine writes the file over another's plays. Not loaded.
    static std::shared_ptr<CCacheManager> ForFolder(const std::string& directory);

  private:
    // With m_lock held: what the file is to hold, the entries and then the plays in flight.
    CRecordList FileImage() const;
    // Appends `record` to `list` (the entries or the plays in flight) and saves; false when 1000
    // records are already held.
    bool AddAndSave(CRecordList& list, const CSubmission& record);
    // With m_lock held: reads the file at m_filePath, and replaces the entries with its records,
    // or merges them in while the file was unreadable.
    bool ReadFile();
    // With m_lock held: the file's records and the entries not among them, oldest first, at most
    // 1000.
    void MergeIntoEntries(const CRecordList& fromFile);
    // Writes the list as it is now; with `deleteWhenEmpty` an empty list deletes the file instead.
    // Called without m_lock held.
    void Store(bool deleteWhenEmpty);
    void NoteSaveResult(bool failed);

    CRecordList m_entries;
    // Single plays written ahead of their request, held apart from the entries until it ends.
    CRecordList m_inFlight;
    std::string m_directory;
    std::string m_filePath;
    // m_lock guards the fields; m_saveLock puts saves in turn and is held across the disk work.
    CLock m_lock;
    CLock m_saveLock;
    std::string m_errorText;
    // The file exists and could not be read in this run: it must not be written or deleted.
    bool m_fileUnreadable = false;
    bool m_saveFailed = false;
    bool m_loaded = false;
};
