// The submission cache: the file format byte for byte, the load rules, the limit, and saves that
// survive an interruption at any step.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "cache/CacheManager.h"
#include "core/Threading.h"
#include "support/CapturedLog.h"
#include "support/FaultyFileSystem.h"
#include "support/RecordBytes.h"
#include "support/TempDir.h"

namespace {

// Only the artist and title carry the number; every record has the same played-at stamp and
// length.
RecordFields Fields(int number) {
    return {"Artist " + std::to_string(number),
            "Track " + std::to_string(number),
            "Album",
            "",
            "2004-06-01 18:30:05",
            "240",
            "C:\\Music\\track.mp3",
            "MP3"};
}

CSubmission Record(const RecordFields& fields) {
    CSubmission record;
    record.Set(fields.artist, fields.title, fields.album, fields.length, fields.path,
               fields.trackId);
    // The stamp goes into m_playedAt by hand: at most 19 characters and no terminator, so a longer
    // text is cut and an empty one copies nothing.
    const std::string stamp = fields.playedAt.substr(0, 19);
    stamp.copy(record.m_playedAt, stamp.size());
    return record;
}

CSubmission Record(int number) {
    return Record(Fields(number));
}

// The expected file image: the records' bytes back to back, with nothing around them.
std::string FileOf(const std::vector<int>& numbers) {
    std::string bytes;
    for (int number : numbers) {
        bytes += RecordBytes(Fields(number));
    }
    return bytes;
}

std::vector<std::string> Titles(CCacheManager& cache) {
    std::vector<std::string> titles;
    for (int i = 0; i < cache.GetCount(); ++i) {
        titles.push_back(cache.GetAt(i).GetTitle());
    }
    return titles;
}

std::vector<std::string> TitlesOf(const std::vector<int>& numbers) {
    std::vector<std::string> titles;
    for (int number : numbers) {
        titles.push_back("Track " + std::to_string(number));
    }
    return titles;
}

}  // namespace

TEST_CASE("a cache file loads its whole records and ignores a shorter trailing piece") {
    CTempDir dir;
    // 402 bytes is less than one record (803 bytes, see the size check below), so the filler is
    // not read as a record.
    CTempDir::WriteAll(dir.File("harkvale.99.cache"), FileOf({1, 2, 3}) + std::string(402, 'z'));
    CCapturedLog log;
    CCacheManager cache;
    CHECK(cache.Load(dir.Path(), ""));
    CHECK(Titles(cache) == TitlesOf({1, 2, 3}));
    CHECK(log.Count("CCacheManager::Load\t\tLoaded 3 entries") == 1);
    CHECK(log.Lines()[0] == "CCacheManager::Load\t\tLoading from dir " + dir.Path());
}

TEST_CASE("malformed records are skipped, the others kept, and the load reports the failure") {
    RecordFields noTitle = Fields(2), zeroLength = Fields(4), textLength = Fields(5);
    noTitle.title = "";
    zeroLength.length = "0";
    textLength.length = "abc";
    RecordFields unstamped = Fields(6);
    unstamped.playedAt = "";
    CTempDir dir;
    CTempDir::WriteAll(dir.File("harkvale.99.cache"),
                       FileOf({1}) + RecordBytes(noTitle) + FileOf({3}) + RecordBytes(zeroLength) +
                           RecordBytes(textLength) + RecordBytes(unstamped) + FileOf({7}));
    CCapturedLog log;
    CCacheManager cache;
    // The folder may end in a backslash.
    CHECK_FALSE(cache.Load(dir.Path() + "\\", ""));
    CHECK(Titles(cache) == TitlesOf({1, 3, 7}));
    CHECK(cache.GetErrorText() == "Load Failed. Malformed Cache File");
    CHECK(log.Count("CCacheManager::Load\t\tERROR - Load Failed. Malformed Cache File") == 1);
    // The count is of kept records only: 3 of 7.
    CHECK(log.Count("CCacheManager::Load\t\tLoaded 3 entries") == 1);

    // The next write keeps every valid record.
    CHECK(cache.AddSubmission(Record(8)));
    // The save writes the list from memory, so the malformed records leave the file.
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")) == FileOf({1, 3, 7, 8}));
}

TEST_CASE("a missing cache file keeps the entries; the path is the folder, a backslash, the name") {
    CTempDir dir;
    CTempDir::WriteAll(dir.File("other.cache"), FileOf({1, 2}));
    CCapturedLog log;
    CCacheManager cache;
    CHECK(cache.Load(dir.Path(), "other.cache"));
    REQUIRE(cache.GetCount() == 2);

    for (const std::string& folder : {dir.Path(), dir.Path() + "\\"}) {
        CHECK(cache.Load(folder, ""));
        const std::string expected =
            "Cache file " + dir.Path() + "\\harkvale.99.cache doesn't exist";
        CHECK(cache.GetErrorText() == expected);
        // The same message is logged on each pass: once after the first (no backslash, 2 - 1),
        // twice after the second (2 - 0), which shows no doubled backslash in the path.
        CHECK(log.Count("CCacheManager::Load\t\t" + expected) == 2 - (folder == dir.Path()));
        // A load that finds no file still returns true and keeps the two records read from
        // other.cache.
        CHECK(cache.GetCount() == 2);
    }

    // An empty folder keeps the folder of the last load.
    CHECK(cache.AddSubmission(Record(3)));
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")) == FileOf({1, 2, 3}));
}

namespace {

// Record `number` played on the given day of June 2004.
CSubmission PlayedOn(int number, int day) {
    RecordFields fields = Fields(number);
    // The day is zero-padded so the stamp is always 19 characters: day 5 gives "2004-06-05
    // 18:30:05".
    fields.playedAt =
        "2004-06-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " 18:30:05";
    return Record(fields);
}

std::string BytesOf(const CSubmission& record) {
    // The record object's raw bytes, which is what the file holds for each record.
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

}  // namespace

TEST_CASE("a cache file that cannot be read is never replaced or deleted, and merged once read") {
    // Runs with both settings of CUnreadableFileSystem's argument.
    for (bool opens : {false, true}) {
        CAPTURE(opens);
        CTempDir dir;
        const std::string path = dir.File("harkvale.99.cache");
        const std::string onDisk = BytesOf(PlayedOn(1, 2)) + BytesOf(PlayedOn(2, 5));
        CTempDir::WriteAll(path, onDisk);
        CCapturedLog log;
        CCacheManager cache;
        {
            CUnreadableFileSystem unreadable(opens);
            CScopedFileSystem installed(unreadable);
            CHECK_FALSE(cache.Load(dir.Path(), ""));
            const std::string expected =
                "Failed to open cache file " + dir.Path() + "\\harkvale.99.cache";
            CHECK(cache.GetErrorText() == expected);

            // New plays stay in memory; adding and removing leave the file alone.
            CHECK(cache.AddSubmission(PlayedOn(3, 4)));
            CHECK(cache.SaveFailed());
            CHECK(cache.AddSubmission(PlayedOn(4, 6)));
            CHECK(cache.AddSubmission(PlayedOn(5, 1)));
            cache.RemoveAt(2);
            CHECK(CTempDir::ReadAll(path) == onDisk);
            cache.RemoveAt(0);
            cache.RemoveAt(0);
            CHECK(cache.GetCount() == 0);
            CHECK(CTempDir::ReadAll(path) == onDisk);
            CHECK(cache.AddSubmission(PlayedOn(3, 4)));
            CHECK(cache.AddSubmission(PlayedOn(4, 6)));
            // A retry while the file is still unreadable leaves it untouched, and the open error
            // is logged once for the load and the retry together.
            cache.RetryLoad();
            CHECK(CTempDir::ReadAll(path) == onDisk);
            CHECK(log.Count("CCacheManager::LoadCacheFile\t\tERROR - " + expected) == 1);
        }

        // Readable again: the next change merges, oldest first, and writes the whole list.
        CHECK(cache.AddSubmission(PlayedOn(5, 7)));
        CHECK_FALSE(cache.SaveFailed());
        // The merge orders by played-at day: file records 1 (day 2) and 2 (day 5) with memory's 3
        // (day 4), 4 (day 6) and 5 (day 7) give 1, 3, 2, 4, 5.
        CHECK(Titles(cache) == TitlesOf({1, 3, 2, 4, 5}));
        CHECK(CTempDir::ReadAll(path) == BytesOf(PlayedOn(1, 2)) + BytesOf(PlayedOn(3, 4)) +
                                             BytesOf(PlayedOn(2, 5)) + BytesOf(PlayedOn(4, 6)) +
                                             BytesOf(PlayedOn(5, 7)));
    }
}

TEST_CASE("a merge keeps a play that is both in the file and in memory once, and 1000 at most") {
    CTempDir dir;
    const std::string path = dir.File("harkvale.99.cache");
    std::string onDisk;
    // 600 records all played on day 10, loaded before the file goes unreadable.
    for (int i = 0; i < 600; ++i) {
        onDisk += BytesOf(PlayedOn(i, 10));
    }
    CTempDir::WriteAll(path, onDisk);
    CCacheManager cache;
    CHECK(cache.Load(dir.Path(), ""));
    {
        CUnreadableFileSystem unreadable;
        CScopedFileSystem installed(unreadable);
        CHECK_FALSE(cache.Load(dir.Path(), ""));
        // The 600 from the first load are still in memory, now with 400 newer plays.
        for (int i = 600; i < 1000; ++i) {
            CHECK(cache.AddSubmission(PlayedOn(i, 20)));
        }
        // Memory already holds 1000, so the 1001st play is refused.
        CHECK_FALSE(cache.AddSubmission(PlayedOn(1000, 20)));
        CHECK(CTempDir::ReadAll(path) == onDisk);
    }
    // Adds record 2000, played on day 1, older than every other play.
    CTempDir::WriteAll(path, onDisk + BytesOf(PlayedOn(2000, 1)));
    cache.RetryLoad();
    // The 600 shared plays are kept once: 1 + 600 + 400 = 1001 distinct, cut to 1000. Sorted, 2000
    // comes first, then 0..599 and 600..998; 999, the newest, is the one dropped.
    REQUIRE(cache.GetCount() == 1000);
    CHECK(cache.GetAt(0).GetTitle() == "Track 2000");
    CHECK(cache.GetAt(1).GetTitle() == "Track 0");
    CHECK(cache.GetAt(999).GetTitle() == "Track 998");
    CHECK(cache.GetErrorText() == "Cache size limit reached");
}

TEST_CASE("the file holds the records' bytes unchanged, in order, and goes with the last one") {
    // Bytes that a text-mode file would change: a line feed, a CR LF, a byte above 127, a full
    // five-byte extension without terminator.
    // clang-format off
    const RecordFields fields[] = {
        {"Mot\xf6rfolk", "Line\nFeed", "Al\r\nbum", "id", "2004-06-01 18:30:05", "240", "C:\\Music\\Mot\xf6rfolk\\Line.mpeg4", "MPEG4"},
        {"A",            "B",          "",          "",   "2004-12-14 23:59:59", "31",  "C:\\Old.Songs\\track",                "SONGS"},
        Fields(3),
    };
    // clang-format on
    CTempDir dir;
    CCapturedLog log;
    CCacheManager cache;
    CHECK(cache.Load(dir.Path(), ""));
    std::string expected;
    for (const RecordFields& each : fields) {
        CHECK(cache.AddSubmission(Record(each)));
        expected += RecordBytes(each);
    }
    const std::string path = dir.File("harkvale.99.cache");
    CHECK(CTempDir::ReadAll(path) == expected);
    // The pair is the record count and the file size: 3 records of 803 bytes, 2409.
    CHECK(cache.GetFileInfo() == std::make_pair(3, 3 * 803L));
    CHECK(log.Count("CCacheManager::Save\t\tSaved 3 entries") == 1);

    CCacheManager reloaded;
    CHECK(reloaded.Load(dir.Path(), ""));
    REQUIRE(reloaded.GetCount() == 3);
    // The line feed in the title and the full five-character extension come back unchanged.
    CHECK(reloaded.GetAt(0).GetTitle() == "Line\nFeed");
    CHECK(reloaded.GetAt(0).GetExtension() == "MPEG4");

    cache.RemoveAt(1);
    // Removing the middle record rewrites the file without it.
    CHECK(CTempDir::ReadAll(path) == RecordBytes(fields[0]) + RecordBytes(fields[2]));
    cache.RemoveAt(0);
    cache.RemoveAt(0);
    CHECK(cache.GetCount() == 0);
    // Removing the last record deletes the file, and the file info drops to 0 records, 0 bytes.
    CHECK_FALSE(FileSystem().Exists(path));
    CHECK(cache.GetFileInfo() == std::make_pair(0, 0L));
    // RemoveAt logs its index, so only the first removal logs "Removing 1".
    CHECK(log.Count("CCacheManager::RemoveAt\t\tRemoving 1") == 1);
}

TEST_CASE("the cache holds at most 1000 records") {
    CTempDir dir;
    std::string nearlyFull;
    for (int i = 0; i < 999; ++i) {
        nearlyFull += RecordBytes(Fields(i));
    }
    CTempDir::WriteAll(dir.File("harkvale.99.cache"), nearlyFull);
    CCacheManager cache;
    REQUIRE(cache.Load(dir.Path(), ""));
    // A load under the limit leaves no error text.
    CHECK(cache.GetErrorText().empty());

    CHECK(cache.AddSubmission(Record(999)));
    CHECK_FALSE(cache.AddSubmission(Record(1000)));
    CHECK(cache.GetCount() == 1000);
    CHECK(cache.GetErrorText() == "Cache size limit reached");
    // The refused record is not written; the file holds exactly 1000 records.
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")) == nearlyFull + FileOf({999}));
}

TEST_CASE("before any load a record lives in memory and the save reports it cannot write") {
    CCapturedLog log;
    CCacheManager cache;
    CHECK(cache.AddSubmission(Record(1)));
    CHECK(cache.GetCount() == 1);
    // Before any load there is no folder, so the logged path is empty; the failure goes only to
    // the log, not to the error text.
    CHECK(log.Count("CCacheManager::Save\t\tERROR - Failed to open cache file ") == 1);
    CHECK(cache.GetErrorText().empty());
}

TEST_CASE("a save interrupted at any step leaves the old or the new list on disk") {
    using Mode = CFaultyFileSystem::Mode;
    struct Change {
        const char* name;
        bool add;  // else remove the oldest
        std::vector<int> after;
    };
    const Change changes[] = {{"add", true, {1, 2, 3, 4}}, {"remove", false, {2, 3}}};
    for (Mode mode : {Mode::Crash, Mode::FailOnce}) {
        for (const Change& change : changes) {
            // `step` picks the file system call at which the injected failure hits; it grows until
            // a save runs through without reaching it, so every call of one save is tried in both
            // modes.
            for (int step = 1;; ++step) {
                CAPTURE(std::string(change.name));
                CAPTURE(step);
                CAPTURE(mode == Mode::Crash);
                CTempDir dir;
                CTempDir::WriteAll(dir.File("harkvale.99.cache"), FileOf({1, 2, 3}));
                CCacheManager cache;
                REQUIRE(cache.Load(dir.Path(), ""));
                CFaultyFileSystem faulty(step, mode);
                {
                    CScopedFileSystem installed(faulty);
                    if (change.add) {
                        cache.AddSubmission(Record(4));
                    } else {
                        cache.RemoveAt(0);
                    }
                }

                CCacheManager after;
                CHECK(after.Load(dir.Path(), ""));
                const std::vector<std::string> titles = Titles(after);
                const bool old = titles == TitlesOf({1, 2, 3});
                // Whatever step was hit, the file loads whole as either the old or the new list.
                CHECK((old || titles == TitlesOf(change.after)));
                // What was left behind does not disturb the next save.
                CHECK(after.AddSubmission(Record(9)));
                // The file after the next save is whichever list survived, plus record 9.
                std::vector<int> next = old ? std::vector<int>{1, 2, 3} : change.after;
                next.push_back(9);
                CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")) == FileOf(next));

                if (!faulty.Failed()) {
                    // A save the failure never reached must have left the new list.
                    CHECK(!old);  // the save ran through
                    break;
                }
            }
        }
    }
}

namespace {

// The arguments of AddTwenty, passed through its void* parameter.
struct Adder {
    CCacheManager* cache;
    int first;
};

unsigned AddTwenty(void* argument) {
    auto* adder = static_cast<Adder*>(argument);
    for (int i = 0; i < 20; ++i) {
        adder->cache->AddSubmission(Record(adder->first + i));
        // Reads the file info between adds while the other thread may be saving.
        adder->cache->GetFileInfo();
    }
    return 0;
}

}  // namespace

TEST_CASE("records added from two threads at once all reach the list and the file") {
    CTempDir dir;
    CCacheManager cache;
    CHECK(cache.Load(dir.Path(), ""));
    Adder a{&cache, 100}, b{&cache, 200};
    CThread first, second;
    REQUIRE(first.Start(AddTwenty, &a));
    REQUIRE(second.Start(AddTwenty, &b));
    REQUIRE(first.Join(60000));
    REQUIRE(second.Join(60000));

    REQUIRE(cache.GetCount() == 40);
    std::string expected;
    int next[2] = {100, 200};
    for (int i = 0; i < 40; ++i) {
        const std::string title = cache.GetAt(i).GetTitle();
        const int number = std::stoi(title.substr(6));
        // next[0] follows the 100 series and next[1] the 200 series: interleaving is allowed, but
        // each thread's own order must hold.
        int& expectedNumber = next[number >= 200];
        CHECK(number == expectedNumber);  // each thread's records in its order
        ++expectedNumber;
        expected += RecordBytes(Fields(number));
    }
    // The file matches the list's order, so every record reached the file despite the concurrent
    // saves.
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")) == expected);
}
