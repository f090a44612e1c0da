// The submission log: its line format, what it leaves out, and moving the file.
#include <doctest/doctest.h>

#include <cstring>
#include <string>

#include "core/FileSystem.h"
#include "diagnostics/SubmissionLog.h"
#include "support/TempDir.h"

namespace {

// Drives CSubmissionLog in a temporary directory. Stamped builds a record with fixed fields and a
// played-at stamp. Write appends one line for each record it accepts, and SetFileName moves the
// file or points the log elsewhere. Each test reads the whole file back with CTempDir::ReadAll, so
// line order, separators and line endings are all checked in one comparison.
CSubmission Stamped(const std::string& artist, const std::string& title, const std::string& album,
                    const std::string& trackId) {
    CSubmission record;
    record.Set(artist, title, album, "240", "C:\\Music\\a.mp3", trackId);
    // Copies 20 bytes, which are the 19 visible characters and their terminating zero, so the
    // stamp fills m_playedAt to its end.
    std::memcpy(record.m_playedAt, "2004-06-01 18:30:05", 20);
    return record;
}

}  // namespace

TEST_CASE("each valid stamped record appends one ~-separated line ending in CR LF") {
    CTempDir dir;
    CSubmissionLog log;
    CHECK(log.SetFileName(dir.Path() + "\\zimblog.txt"));
    // The empty album and empty track id still keep their separators. That is where the ~~ pairs
    // in the first expected line come from.
    log.Write(Stamped("Mot\xf6rfolk", "Road", "", ""));
    log.Write(CSubmission());  // invalid
    CSubmission unstamped = Stamped("A", "T", "B", "id");
    unstamped.m_playedAt[0] = '\0';
    log.Write(unstamped);  // not stamped
    log.Write(Stamped("A", "T", "B", "id"));
    // Only two lines come out. The empty record and the record with a cleared stamp are dropped
    // and leave no trace in the file.
    CHECK(CTempDir::ReadAll(dir.File("zimblog.txt")) ==
          "Mot\xf6rfolk~Road~~240~~2004-06-01 18:30:05\r\n"
          "A~T~B~240~id~2004-06-01 18:30:05\r\n");
}

TEST_CASE("a new file name takes the existing log along, unless a file of that name exists") {
    CTempDir dir;
    CSubmissionLog log;
    CHECK(log.SetFileName(dir.Path() + "\\zimblog.txt"));
    log.Write(Stamped("A", "T", "", ""));
    // Setting the current name again succeeds and leaves the lines written so far where they are.
    CHECK(log.SetFileName(dir.Path() + "\\zimblog.txt"));  // the same name again

    CHECK(log.SetFileName(dir.Path() + "\\moved.txt"));
    CHECK_FALSE(FileSystem().Exists(dir.Path() + "\\zimblog.txt"));
    CHECK(CTempDir::ReadAll(dir.File("moved.txt")) == "A~T~~240~~2004-06-01 18:30:05\r\n");

    CTempDir::WriteAll(dir.File("taken.txt"), "someone else's\r\n");
    // Fails because the target already exists, so the log is not moved into it. Later writes still
    // append after that file's own line.
    CHECK_FALSE(log.SetFileName(dir.Path() + "\\taken.txt"));
    log.Write(Stamped("B", "U", "", ""));  // the new name is used anyway
    CHECK(CTempDir::ReadAll(dir.File("taken.txt")) ==
          "someone else's\r\nB~U~~240~~2004-06-01 18:30:05\r\n");
    CHECK(CTempDir::ReadAll(dir.File("moved.txt")) == "A~T~~240~~2004-06-01 18:30:05\r\n");
}
