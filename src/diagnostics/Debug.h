// CDebug: the process-wide debug log, one flushed line per call that passes the threshold.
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
    // message is cut at 1023 characters.
    int Log(int level, const char* module, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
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
    CLock m_lock;
    char m_path[260];
    uint32_t m_startTick = 0;
    std::atomic<bool> m_enabled{false};
};

// The one debug log of the process; usable from module load on, dropping lines until Open.
CDebug& Debug();
