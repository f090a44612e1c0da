// Opens the process-wide debug log on a scratch file for one test and reads back its lines
// without the elapsed and date columns ("Module\t\tmessage").
#pragma once

#include <string>
#include <vector>

#include "diagnostics/Debug.h"
#include "support/TempDir.h"

class CCapturedLog {
  public:
    explicit CCapturedLog(int threshold = 1) {
        Debug().Open(m_dir.File("Harkvale.log.txt"));
        Debug().m_threshold = threshold;
    }
    ~CCapturedLog() { Debug().Close(); }
    CCapturedLog(const CCapturedLog&) = delete;
    CCapturedLog& operator=(const CCapturedLog&) = delete;

    // Every line after the header, as module, two tabs and message.
    std::vector<std::string> Lines() const { return LinesOf(m_dir.File("Harkvale.log.txt")); }
    int Count(const std::string& line) const { return CountIn(Lines(), line); }

    // The same for a log file that an engine opened in its own working directory.
    static std::vector<std::string> LinesOf(const std::string& path) {
        const std::string text = CTempDir::ReadAll(path);
        std::vector<std::string> lines;
        std::string::size_type start = 0, end;
        int row = 0;
        while ((end = text.find("\r\n", start)) != std::string::npos) {
            const std::string line = text.substr(start, end - start);
            start = end + 2;
            if (row++ < 2) {
                continue;  // the header
            }
            const std::string::size_type module = line.find('\t', line.find('\t') + 1);
            lines.push_back(module == std::string::npos ? line : line.substr(module + 1));
        }
        return lines;
    }
    static int CountIn(const std::vector<std::string>& lines, const std::string& line) {
        int count = 0;
        for (const std::string& each : lines) {
            count += each == line;
        }
        return count;
    }

  private:
    CTempDir m_dir;
};
