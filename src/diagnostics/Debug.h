// CDebug: the process-wide debug log, one line per call that passes the threshold.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Threading.h"

class IFile;

// Levels: 1 fine detail, 3 progress steps, 5 normal events, 8 notices, 9 errors.
class CDebug {
  public:
    CDebug();
    virtual ~CDebug();
    CDebug(const CDebug&) = delete;
    CDebug& operator=(const CDebug&) = delete;

    // Writes one line when level >= m_threshold and the log is open; always returns 0.
    // `module` is "Class::Method"; the format takes integers, characters and strings, and the
    // message is cut at 1023 characters. The line is handed to the system in one write before
    // the call returns, so it survives a crash of the player; it reaches the disk at the next
    // Flush, which never runs on the caller's thread.
    int Log(int level, const char* module, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // Forces the lines written since the last flush down to the disk; does nothing when there are
    // none. The tick calls it, and Close. Log calls meanwhile do not wait for it.
    void Flush();
    // Creates the file anew (replacing the last run's log) and writes the header. An empty name
    // does nothing; a file that cannot be created leaves the log disabled.
    void Open(const std::string& fileName);
    // The path given to Open; empty before it.
    std::string GetFileName();
    void Close();

    // The lowest level written; the engine sets it right after Open.
    std::atomic<int> m_threshold{9};

  private:
    std::unique_ptr<IFile> m_file;
    // A second handle on the same file, for flushing: Windows serialises the calls on one handle,
    // so a flush through m_file would hold up the next line's write until the disk is done.
    std::unique_ptr<IFile> m_flushFile;
    // m_lock keeps lines whole and in order; m_flushLock keeps the files open while they are
    // flushed. Open and Close take both, m_flushLock first; Log takes only m_lock, so it never
    // waits for the disk.
    CLock m_lock;
    CLock m_flushLock;
    std::atomic<bool> m_unflushed{false};
    char m_path[260];
    uint32_t m_startTick = 0;
    std::atomic<bool> m_enabled{false};
};

// The one debug log of the process; usable from module load on, dropping lines until Open.
CDebug& Debug();
