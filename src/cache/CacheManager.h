// CCacheManager: the plays not yet accepted by the service, in memory and in the cache file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/Submission.h"
#include "core/Threading.h"

// The cache file is the records' 803-byte images one after another, oldest first, with no
// header. It is rewritten whole at every change, through a temporary file that replaces it in one
// step, so a crash leaves either the old list or the new one on disk.
class CCacheManager {
  public:
    CCacheManager() = default;
    virtual ~CCacheManager() = default;
    CCacheManager(const CCacheManager&) = delete;
    CCacheManager& operator=(const CCacheManager&) = delete;

    // Sets the file path (the directory, a backslash, then `fileName` or "harkvale.99.cache") and
    // replaces the entries with the file's valid records. False when the file cannot be opened or
    // held malformed records (those are skipped; the valid ones stay loaded).
    bool Load(const std::string& directory, const std::string& fileName);
    void Save();
    // Appends the record and saves; false when 1000 records are already held.
    bool AddSubmission(CSubmission record);
    int GetCount();
    CSubmission GetAt(int index);
    // Removes one record and saves; the file is deleted when the last record leaves.
    void RemoveAt(int index);
    // Removes the `count` oldest records in one step and saves once (each is still logged as
    // "Removing 0"), so a crash never leaves part of an accepted batch behind.
    void RemoveFirst(int count);
    // The number of records and the size of the cache file (0 when it cannot be examined).
    std::pair<int, long> GetFileInfo();
    std::string GetErrorText();

  private:
    // Writes the list as it is now; with `deleteWhenEmpty` an empty list deletes the file instead.
    // Called without m_lock held.
    void Store(bool deleteWhenEmpty);

    std::vector<CSubmission> m_entries;
    std::string m_directory;
    std::string m_filePath;
    // m_lock guards the fields; m_saveLock puts saves in turn and is held across the disk work.
    CLock m_lock;
    CLock m_saveLock;
    std::string m_errorText;
};
