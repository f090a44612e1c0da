// The debug log: its exact bytes, the threshold, the message cut and whole lines under threads.
#include <doctest/doctest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/Threading.h"
#include "diagnostics/Debug.h"
#include "support/FaultyFileSystem.h"
#include "support/ManualClock.h"
#include "support/PassThroughFileSystem.h"
#include "support/TempDir.h"

namespace {

// Tests CDebug, the debug log. Open replaces any old file with a header, and Log appends one CRLF
// line per message at or above m_threshold. Each line holds the elapsed seconds since Open, the
// local date and time, the module and the message; level 9 messages get an "ERROR - " prefix.
// Flush writes to disk through a second handle and does nothing when no line is new. The cases
// check the exact bytes, the 1023-character cut, a log that cannot be created, and whole lines
// when two threads write at once. LocalStamp and Lines rebuild and split the expected text.
const std::string kHeader =
    "Elapsed\tDate/Time\t\tModule\t\t\t\tDebug\r\n" + std::string(101, '=') + "\r\n";

// The date and time column as the C library shows the clock's local time.
std::string LocalStamp(std::time_t now) {
    // localtime returns shared static storage, so the fields are copied at once.
    const std::tm local = *std::localtime(&now);
    char text[64];
    std::snprintf(text, sizeof(text), "%02d/%02d/%04d %02d:%02d:%02d", local.tm_mon + 1,
                  local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Splits on CRLF. A final CRLF yields no empty last element, so a header plus n lines gives n + 2
// entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));  // an unterminated rest
    }
    return lines;
}

}  // namespace

TEST_CASE("the log replaces the old file with a header and writes flushed lines byte for byte") {
    CManualClock clock(1102976496);  // 13 December 2004, 22:21:36 UTC
    CScopedClock installed(clock);
    CTempDir dir;
    const std::string path = dir.File("Harkvale.log.txt");
    CTempDir::WriteAll(path, "the last run's log\r\n");

    CDebug debug;
    debug.Log(9, "CZimbler::StartZimbling", "before %s", "Open");  // dropped, not kept
    // A message logged before Open leaves no file name behind.
    CHECK(debug.GetFileName().empty());
    clock.SetTick(4294967000u);  // the elapsed column survives the wrap of the tick count
    debug.Open(path);
    // Levels below 5 are dropped, which covers the 3 and the -1 below.
    debug.m_threshold = 5;
    CHECK(debug.GetFileName() == path);
    CHECK(CTempDir::ReadAll(path) == kHeader);

    clock.Advance(5);
    debug.Log(5, "CCacheManager::Load", "Loaded %d entries", 3);
    debug.Log(3, "CCacheManager::Save", "Saving submissions...");  // under the threshold
    debug.Log(-1, "CCacheManager::Save", "negative");
    clock.SetTick(4294967000u + 12345u);  // wraps to 12049
    // Level 9 is written with "ERROR - " in front. %s and %c expand as in printf.
    debug.Log(9, "CCacheManager::Save", "Failed to open cache file %s (%c%c)", "C:\\x", 'o', 'k');
    clock.Advance(3600000);
    // Level 8 gets no prefix, and %% becomes one percent sign.
    debug.Log(8, "Application Information", "%u%%", 100u);

    const std::time_t now = clock.Now();
    // The elapsed column is the tick count since Open modulo 2^32. It starts at 5 ms, written
    // "0.005". Then 12049 - 4294967000 wraps to 12345 ms, written "12.345". One hour later it
    // reads 3612.345. The first two lines were stamped an hour before now.
    CHECK(CTempDir::ReadAll(path) ==
          kHeader + "0.005\t" + LocalStamp(now - 3600) +
              "\tCCacheManager::Load\t\tLoaded 3 entries\r\n" + "12.345\t" +
              LocalStamp(now - 3600) +
              "\tCCacheManager::Save\t\tERROR - Failed to open cache file C:\\x (ok)\r\n" +
              "3612.345\t" + LocalStamp(now) + "\tApplication Information\t\t100%\r\n");

    debug.Close();
    // After Close, Log writes nothing more to the file.
    debug.Log(9, "CCacheManager::Save", "after Close");
    CHECK(CTempDir::ReadAll(path).find("after Close") == std::string::npos);
}

namespace {

// Thread entry in the form CThread::Start takes: it flushes the CDebug passed as the argument.
unsigned FlushLog(void* debug) {
    static_cast<CDebug*>(debug)->Flush();
    return 0;
}

}  // namespace

TEST_CASE("a line is whole in the file when Log returns; the disk flush waits for another thread") {
    CFaults faults;  // nothing armed: it counts the flushes
    CFaultyFileSystem files(faults, false);
    CScopedFileSystem installed(files);
    CTempDir dir;
    const std::string path = dir.File("Harkvale.log.txt");
    CDebug debug;
    debug.Open(path);
    debug.m_threshold = 5;

    debug.Log(5, "CZimbler::OnTrackPlay", "New song detected - %s", "Artist - Title");
    debug.Log(9, "CZimbler::OnTrackPlay", "second");
    std::vector<std::string> lines = Lines(CTempDir::ReadAll(path));
    // Two header lines plus the two messages.
    REQUIRE(lines.size() == 4);
    CHECK(lines[2].find("\tCZimbler::OnTrackPlay\t\tNew song detected - Artist - Title") !=
          std::string::npos);
    CHECK(lines[3].find("\t\tERROR - second") != std::string::npos);
    const std::string text = CTempDir::ReadAll(path);
    // The last line already ends with CRLF, so no partial line waits for a flush.
    CHECK(text.compare(text.size() - 2, 2, "\r\n") == 0);
    CHECK(faults.Calls("file.Flush") == 0);  // neither Open nor Log flushed

    CThread tick;
    REQUIRE(tick.Start(FlushLog, &debug));
    // The flush runs on another thread, which is joined with a 60-second limit.
    REQUIRE(tick.Join(60000));
    CHECK(faults.Calls("file.Flush") == 1);
    debug.Flush();  // nothing new since: no flush
    CHECK(faults.Calls("file.Flush") == 1);

    debug.Log(5, "M", "last");
    debug.Close();  // closing flushes what is left
    CHECK(faults.Calls("file.Flush") == 2);
    // The header's two lines plus the three messages.
    CHECK(Lines(CTempDir::ReadAll(path)).size() == 5);
}

namespace {

// The platform's files, each counting the writes and the flushes made through it.
class CCountingFileSystem : public CPassThroughFileSystem {
  public:
    // Held by shared_ptr so the counts stay readable after CDebug has closed and destroyed the
    // file object.
    struct Counts {
        int writes = 0, flushes = 0;
    };
    // One entry per file opened, in the order of opening.
    std::vector<std::shared_ptr<Counts>> files;

    std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) override {
        std::unique_ptr<IFile> file = PlatformFileSystem().Open(path, mode);
        if (!file) {
            return nullptr;
        }
        // Pushed before wrapping, so files.back() is this file's counter.
        files.push_back(std::make_shared<Counts>());
        return std::unique_ptr<IFile>(new CCountingFile(std::move(file), files.back()));
    }

  private:
    // Forwards every call to the platform file and counts only Write and Flush.
    class CCountingFile : public IFile {
      public:
        CCountingFile(std::unique_ptr<IFile> file, std::shared_ptr<Counts> counts)
            : m_file(std::move(file)), m_counts(std::move(counts)) {}
        std::size_t Read(void* buffer, std::size_t size) override {
            return m_file->Read(buffer, size);
        }
        bool Write(const void* data, std::size_t size) override {
            ++m_counts->writes;
            return m_file->Write(data, size);
        }
        bool Flush() override {
            ++m_counts->flushes;
            return m_file->Flush();
        }
        bool SeekToEnd() override { return m_file->SeekToEnd(); }

      private:
        std::unique_ptr<IFile> m_file;
        std::shared_ptr<Counts> m_counts;
    };
};

}  // namespace

TEST_CASE("the log is flushed through a handle of its own, never the one that writes the lines") {
    // Windows serialises the calls on one handle: a flush there would hold up the next line.
    CCountingFileSystem files;
    CScopedFileSystem installed(files);
    CTempDir dir;
    CDebug debug;
    debug.Open(dir.File("Harkvale.log.txt"));
    debug.m_threshold = 5;
    debug.Log(5, "M", "a line");
    debug.Flush();
    debug.Log(5, "M", "another");
    debug.Close();
    // Open opens exactly two handles. The first one opened is the one that writes.
    REQUIRE(files.files.size() == 2);
    CHECK(files.files[0]->writes == 4);  // the header's two lines, then one write per line
    CHECK(files.files[0]->flushes == 0);
    CHECK(files.files[1]->writes == 0);
    // One flush from the explicit Flush and one from Close, both on the second handle.
    CHECK(files.files[1]->flushes == 2);
}

TEST_CASE("a message is cut at 1023 characters and the threshold can be lowered") {
    CTempDir dir;
    CDebug debug;
    debug.Open(dir.File("log.txt"));
    debug.m_threshold = 1;
    // 2000 characters in, of which only the first 1023 may reach the line.
    debug.Log(1, "M", "%s", std::string(2000, 'a').c_str());
    const std::vector<std::string> lines = Lines(CTempDir::ReadAll(dir.File("log.txt")));
    REQUIRE(lines.size() == 3);
    const std::string& line = lines[2];
    CHECK(line.substr(line.find("\t\t") + 2) == std::string(1023, 'a'));
}

TEST_CASE("a log that cannot be created stays disabled and keeps its name") {
    CTempDir dir;
    // The folder does not exist, so the file cannot be created.
    const std::string path = dir.File("missing-folder") + "\\Harkvale.log.txt";
    CDebug debug;
    debug.Open(path);
    debug.m_threshold = 1;
    debug.Log(9, "M", "nowhere");  // must not crash
    CHECK(debug.GetFileName() == path);

    debug.Open("");  // an empty name changes nothing
    CHECK(debug.GetFileName() == path);
}

namespace {

// The arguments one writer thread needs: the shared log and the letter that marks its lines.
struct Writer {
    CDebug* debug;
    char name;
};

unsigned WriteLines(void* argument) {
    auto* writer = static_cast<Writer*>(argument);
    // Each thread writes 100 numbered lines, so an interleaved or reordered line shows up.
    for (int i = 0; i < 100; ++i) {
        writer->debug->Log(5, "CTest::Thread", "writer %c line %d of %s", writer->name, i,
                           "a message long enough to be written in more than one piece");
    }
    return 0;
}

}  // namespace

TEST_CASE("two threads logging at once give whole lines, each thread's in order") {
    CTempDir dir;
    CDebug debug;
    debug.Open(dir.File("log.txt"));
    debug.m_threshold = 5;
    Writer a{&debug, 'A'}, b{&debug, 'B'};
    CThread first, second;
    REQUIRE(first.Start(WriteLines, &a));
    REQUIRE(second.Start(WriteLines, &b));
    REQUIRE(first.Join(60000));
    REQUIRE(second.Join(60000));

    const std::vector<std::string> lines = Lines(CTempDir::ReadAll(dir.File("log.txt")));
    // Two header lines plus 100 lines from each writer.
    REQUIRE(lines.size() == 2 + 200);
    // The next line number expected from writers A and B, indexed by name - 'A'.
    int next[2] = {0, 0};
    int broken = 0;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        char name = 0;
        int number = -1;
        const std::string::size_type text = lines[i].find("\tCTest::Thread\t\twriter ");
        // A line is broken if it lacks the module column, does not parse, names neither writer,
        // skips or repeats a number, or does not end with " one piece". Short-circuiting checks
        // the name before next[name - 'A'] is read, so the index stays 0 or 1.
        if (text == std::string::npos ||
            std::sscanf(lines[i].c_str() + text, "\tCTest::Thread\t\twriter %c line %d", &name,
                        &number) != 2 ||
            (name != 'A' && name != 'B') || number != next[name - 'A'] ||
            lines[i].compare(lines[i].size() - 10, 10, " one piece") != 0) {
            ++broken;
            continue;
        }
        ++next[name - 'A'];
    }
    CHECK(broken == 0);
    // Both writers' counts reach 100, so no line was lost.
    CHECK(next[0] == 100);
    CHECK(next[1] == 100);
}
