// CDebug: the debug log file, its header and its lines.
#include "diagnostics/Debug.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/Clock.h"
#include "core/Dates.h"
#include "core/FileSystem.h"

namespace {

const char kColumns[] = "Elapsed\tDate/Time\t\tModule\t\t\t\tDebug\r\n";
const char kRule[] =
    "=================================================="
    "===================================================\r\n";
static_assert(sizeof(kRule) - 1 == 101 + 2, "the rule under the columns is 101 equal signs");

const char kErrorMarker[] = "ERROR - ";
const int kErrorLevel = 9;

}  // namespace

CDebug& Debug() {
    static CDebug debug;
    return debug;
}

CDebug::CDebug() {
    m_path[0] = '\0';
}

CDebug::~CDebug() {
    Close();
}

int CDebug::Log(int level, const char* module, const char* format, ...) {
    if (level < m_threshold || level < 0 || !m_enabled) {
        return 0;
    }
    CLockGuard hold(m_lock);
    if (!m_file) {
        return 0;
    }

    char message[1024];
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    message[written < 0 ? 0 : sizeof(message) - 1] = '\0';

    std::tm local{};
    Dates::LocalCalendar(Clock().Now(), local);
    const uint32_t elapsed = Clock().TickCount() - m_startTick;
    // The whole line in one buffer and one write: a reader never sees part of it, and a crash of
    // the player after the write cannot lose it.
    char line[256 + sizeof(kErrorMarker) + sizeof(message) + 2];
    const int prefix =
        std::snprintf(line, 256, "%u.%03u\t%02d/%02d/%02d %02d:%02d:%02d\t%s\t\t",
                      static_cast<unsigned>(elapsed / 1000), static_cast<unsigned>(elapsed % 1000),
                      local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour,
                      local.tm_min, local.tm_sec, module ? module : "");
    std::size_t length = prefix < 0 ? 0 : std::min<std::size_t>(prefix, 255);
    if (level == kErrorLevel) {
        std::memcpy(line + length, kErrorMarker, sizeof(kErrorMarker) - 1);
        length += sizeof(kErrorMarker) - 1;
    }
    const std::size_t messageLength = std::strlen(message);
    std::memcpy(line + length, message, messageLength);
    length += messageLength;
    std::memcpy(line + length, "\r\n", 2);
    length += 2;

    // A failed write is not reported; the next line is tried as usual.
    m_file->SeekToEnd();
    m_file->Write(line, length);
    m_unflushed = true;
    return 0;
}

void CDebug::Flush() {
    if (!m_unflushed) {
        return;  // the idle tick's case, without the lock
    }
    CLockGuard keepOpen(m_flushLock);
    IFile* file = m_flushFile ? m_flushFile.get() : m_file.get();
    if (file && m_unflushed.exchange(false)) {
        file->Flush();
    }
}

void CDebug::Open(const std::string& fileName) {
    if (fileName.empty()) {
        return;
    }
    CLockGuard keepOpen(m_flushLock);
    CLockGuard hold(m_lock);
    m_flushFile.reset();
    m_file.reset();
    std::snprintf(m_path, sizeof(m_path), "%s", fileName.c_str());
    // A longer name would be cut to another file's name: the log stays disabled instead.
    if (fileName.size() >= sizeof(m_path)) {
        m_enabled = false;
        return;
    }
    m_file = FileSystem().Open(m_path, FileMode::Create);
    m_enabled = m_file != nullptr;
    if (!m_file) {
        return;
    }
    m_flushFile = FileSystem().Open(m_path, FileMode::Append);  // without it, m_file flushes
    m_startTick = Clock().TickCount();
    m_file->Write(kColumns, sizeof(kColumns) - 1);
    m_file->Write(kRule, sizeof(kRule) - 1);
    m_unflushed = true;
}

std::string CDebug::GetFileName() {
    CLockGuard hold(m_lock);
    return m_path;
}

void CDebug::Close() {
    CLockGuard keepOpen(m_flushLock);
    CLockGuard hold(m_lock);
    m_enabled = false;
    IFile* file = m_flushFile ? m_flushFile.get() : m_file.get();
    if (file && m_unflushed.exchange(false)) {
        file->Flush();
    }
    m_flushFile.reset();
    m_file.reset();
}
