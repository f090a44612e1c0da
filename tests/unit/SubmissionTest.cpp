// The play record: field cuts, the extension rules, validity, stamping and the display form.
#include <doctest/doctest.h>

#include <cstring>
#include <string>

#include "core/Submission.h"
#include "support/ManualClock.h"
#include "support/RecordBytes.h"

namespace {

// Treats CSubmission as a raw block of 803 bytes. Bytes copies the whole object so it can be
// compared with RecordBytes, and Make fills the text fields through Set with an empty track id.
// Set cuts each text to its field and derives the extension from the path. IsValid judges artist,
// title, length and, on request, the stamp. SetPlayedNow writes the clock's UTC time, and
// GetDisplayName joins the parts. ManualClock and CScopedClock make the stamp repeatable.
std::string Bytes(const CSubmission& record) {
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

CSubmission Make(const std::string& artist, const std::string& title, const std::string& album,
                 const std::string& length, const std::string& path = "C:\\Music\\a.mp3") {
    CSubmission record;
    record.Set(artist, title, album, length, path, "");
    return record;
}

}  // namespace

TEST_CASE("a record holds exactly its fields' bytes at their offsets, zero-filled") {
    CSubmission record;
    // A default record is zero in all 803 bytes, so no field starts with leftover data.
    CHECK(Bytes(record) == std::string(803, '\0'));

    // Dirty the record first: Set must zero-fill every field to its end.
    std::memset(static_cast<void*>(&record), 'x', sizeof(record));
    // Set returns 1 for this input. The expected bytes below list the fields in layout order:
    // artist, title, album, track id, stamp, length, path and extension, with the extension
    // upper-cased from the path.
    CHECK(record.Set("Mot\xf6rfolk", "Road", "", "240", "C:\\Music\\Mot\xf6rfolk\\Road.wma", "") ==
          1);
    std::memcpy(record.m_playedAt, "2004-06-01 18:30:05", 20);
    CHECK(Bytes(record) == RecordBytes({"Mot\xf6rfolk", "Road", "", "", "2004-06-01 18:30:05",
                                        "240", "C:\\Music\\Mot\xf6rfolk\\Road.wma", "WMA"}));
    CHECK(record.GetArtist() == "Mot\xf6rfolk");

    // Clear puts the record back into the same all-zero state as a newly made one.
    record.Clear();
    CHECK(Bytes(record) == std::string(803, '\0'));
}

TEST_CASE("Set cuts each text to its field and keeps the last byte zero") {
    const std::string longText(300, 'a');
    CSubmission record;
    // Every text is longer than its field, so every getter shows the cut. The title field holds
    // 127 characters and a zero, length holds 5 and a zero, and path holds 259 and a zero.
    record.Set(longText, std::string(200, 't'), longText, "1234567", longText, longText);
    CHECK(record.GetTitle() == std::string(127, 't'));
    CHECK(record.m_title[127] == '\0');
    CHECK(record.GetArtist().size() == 127);
    CHECK(record.GetAlbum().size() == 127);
    CHECK(record.GetTrackId().size() == 127);
    // 1234567 keeps only its first five digits, because the sixth byte of the field must stay
    // zero.
    CHECK(record.GetLength() == "12345");
    CHECK(record.GetPath().size() == 259);
}

TEST_CASE("the extension is the text after the last dot of the path, upper-cased, five at most") {
    struct Case {
        const char* path;
        const char* extension;  // all five bytes
    };
    const Case cases[] = {
        {"C:\\Music\\track.flac", "FLAC\0"},
        {"C:\\Music\\track.mpeg4", "MPEG4"},  // no terminator
        {"C:\\Music\\track.mp3", "MP3\0\0"},
        {"C:\\Old.Songs\\track", "SONGS"},          // the dot of a folder name
        {"C:\\Music\\track.m\xf6p", "M\xf6P\0\0"},  // a byte above 127 stays as it is
        {"C:\\Music\\track", "\0\0\0\0\0"},
        {".hidden", "\0\0\0\0\0"},  // a dot at the first position does not count
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.path));
        CSubmission record;
        record.Set("a", "t", "", "1", c.path, "");
        // All five stored bytes are compared, padding included. MP3 gives M, P, 3 and two zeros,
        // while a five-letter extension leaves no room for a terminator.
        CHECK(std::string(record.m_extension, 5) == std::string(c.extension, 5));
    }

    // A full five-byte extension is read without running into the next bytes.
    CSubmission record;
    record.Set("a", "t", "", "1", "x.mpeg4", "");
    CHECK(record.GetExtension() == "MPEG4");
}

TEST_CASE("getters of a damaged record stay within their fields") {
    CSubmission record;
    // With every byte set to 'x' there is no terminator anywhere, so each getter must stop at its
    // field size: 128 for artist, 6 for length and 5 for extension.
    std::memset(static_cast<void*>(&record), 'x', sizeof(record));
    CHECK(record.GetArtist() == std::string(128, 'x'));
    CHECK(record.GetLength() == std::string(6, 'x'));
    CHECK(record.GetExtension() == std::string(5, 'x'));
    CHECK(record.IsValid(1) == 0);  // the length reads as 0
}

TEST_CASE("a record is valid with artist, title and a length above 0, and stamped if required") {
    struct Case {
        const char* artist;
        const char* title;
        const char* length;
        int valid;
    };
    // The length is read as a leading integer. Spaces and one sign may come before it, and
    // trailing junk is ignored. So 12x and \t+5 pass, while abc, -0, 000, - 5 and +-5 read as 0 or
    // below and fail.
    const Case cases[] = {
        {"a", "t", "240", 1}, {"a", "t", "0", 0},    {"a", "t", "", 0},    {"a", "t", "-5", 0},
        {"a", "t", "abc", 0}, {"a", "t", "12x", 1},  {"", "t", "240", 0},  {"a", "", "240", 0},
        {"a", "t", " 7", 1},  {"a", "t", "\t+5", 1}, {"a", "t", "-0", 0},  {"a", "t", "007", 1},
        {"a", "t", "000", 0}, {"a", "t", "- 5", 0},  {"a", "t", "+-5", 0},
    };
    CManualClock clock;
    // Installs the manual clock for this scope, so SetPlayedNow takes its time from it.
    CScopedClock installed(clock);
    for (const Case& c : cases) {
        CAPTURE(std::string(c.length));
        CSubmission record = Make(c.artist, c.title, "", c.length);
        CHECK(record.IsValid(0) == c.valid);
        // When the stamp is required, every record fails before SetPlayedNow, whatever its other
        // fields hold.
        CHECK(record.IsValid(1) == 0);  // not stamped yet
        record.SetPlayedNow();
        // Once stamped, the required-stamp check gives the same answer as the plain check for each
        // row.
        CHECK(record.IsValid(1) == c.valid);
    }
}

TEST_CASE("SetPlayedNow writes the UTC time of the clock in 19 characters and a zero") {
    CManualClock clock(1086114605);  // 2004-06-01 18:30:05 UTC
    CScopedClock installed(clock);
    CSubmission record;
    // Filling the stamp with 'x' first shows that SetPlayedNow writes the terminating zero itself.
    std::memset(record.m_playedAt, 'x', sizeof(record.m_playedAt));
    record.SetPlayedNow();
    CHECK(std::string(record.m_playedAt, 20) == std::string("2004-06-01 18:30:05\0", 20));
    CHECK(record.GetPlayedAt() == "2004-06-01 18:30:05");
}

TEST_CASE("the display form is artist - title (album), each part only when present") {
    struct Case {
        const char* artist;
        const char* title;
        const char* album;
        const char* shown;
    };
    // An artist without a title is not shown at all. The album keeps its leading space even when
    // nothing comes before it.
    const Case cases[] = {
        {"Artist", "Title", "Album", "Artist - Title (Album)"},
        {"Artist", "Title", "", "Artist - Title"},
        {"", "", "", ""},
        {"", "", "Album", " (Album)"},
        {"Artist", "", "Album", " (Album)"},
    };
    for (const Case& c : cases) {
        CHECK(Make(c.artist, c.title, c.album, "1").GetDisplayName() == c.shown);
    }
}
