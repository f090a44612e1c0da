// The status report texts, byte for byte.
#include <doctest/doctest.h>

#include <string>

#include "core/Dates.h"
#include "support/CapturedLog.h"
#include "support/FaultyFileSystem.h"
#include "support/ProtocolEngine.h"
#include "support/TempDir.h"
#include "support/ZimblerProbe.h"

namespace {

// A submission with the given artist and album and fixed other fields. Its played time is taken
// from the current clock, so each call stamps the clock's reading.
CSubmission Stamped(const std::string& artist, const std::string& album = "") {
    CSubmission record;
    record.Set(artist, "Title", album, "200", "c:\\m.mp3", "");
    record.SetPlayedNow();
    return record;
}

}  // namespace

TEST_CASE("FormatSize switches units at 1024 bytes and 1 MB") {
    // Below 1024 the text is "N Bytes", with a space. From 1024 it is whole kilobytes by
    // truncation, so 1048575 / 1024 = 1023.99… shows as "1023KB". From 1048576 it is whole
    // megabytes.
    CHECK(CZimblerProbe::FormatSize(0) == "0 Bytes");
    CHECK(CZimblerProbe::FormatSize(1023) == "1023 Bytes");
    CHECK(CZimblerProbe::FormatSize(1024) == "1KB");
    CHECK(CZimblerProbe::FormatSize(1048575) == "1023KB");
    CHECK(CZimblerProbe::FormatSize(1048576) == "1MB");
}

TEST_CASE("the status text of an idle, disabled plug-in") {
    CProtocolFixture fixture;
    CProtocolEngine engine(fixture.Platform());
    // enabled 0 makes Conn. Status read "Disabled".
    ProbeState(engine).settings.enabled = 0;
    // Tab separates label and value; CRLF separates lines, with none after the last line.
    CHECK(engine.GetStatusText() ==
          "Cached Files\t0 (0 Bytes)\r\nPlayback State\tStopped\r\nSubmit Interval\t0\r\n"
          "Conn. Status\tDisabled\r\nLast Response\t\r\nLast Message\t");
    // Five numbered slots, each ending in CRLF, even when empty.
    CHECK(engine.GetLastSubmissionsText() == "1. \r\n2. \r\n3. \r\n4. \r\n5. \r\n");
    CHECK(engine.GetVersionText() == " ");
}

TEST_CASE("the status text follows the cache, the playback and the connection") {
    const struct {
        const char* name;
        // Captureless lambdas in the table convert to this function pointer.
        void (*setUp)(CProtocolEngine&);
        std::string text;
    } cases[] = {
        // clang-format off
        {"cache waits for the handshake, player paused", [](CProtocolEngine& e) { e.m_paused = 1; },
         "Cached Files\t2 (1KB) Waiting for connection...\r\nPlayback State\tPaused\r\nSubmit Interval\t0\r\nConn. Status\tHandshaking Soon\r\nLast Response\t\r\nLast Message\t"},
        {"batch just ended, playing towards the goal", [](CProtocolEngine& e) { e.Handshaken(); ProbeState(e).lastCacheSend = Dates::Now(); e.m_playing = 1; CZimblerProbe::SetCount(e, 15, 5); ProbeState(e).submitInterval = 30; ProbeState(e).lastResponse = "OK"; },
         "Cached Files\t2 (1KB) Sending in 15s\r\nPlayback State\tPlaying (Submitting in 100s)\r\nSubmit Interval\t30\r\nConn. Status\tConnected\r\nLast Response\tOK\r\nLast Message\t"},
        {"force cache, track done, a failure message", [](CProtocolEngine& e) { e.Handshaken(); EditSettings(e, [](ZimblerSettings& s) { s.forceCache = 1; }); e.m_playing = 1; CZimblerProbe::SetCount(e, 15, 15); ProbeState(e).lastResponse = "FAILED   busy now \r"; },
         "Cached Files\t2 (1KB) 'Force Cache' enabled\r\nPlayback State\tPlaying (Submission Complete)\r\nSubmit Interval\t0\r\nConn. Status\tConnected\r\nLast Response\tFAILED\r\nLast Message\tbusy now"},
        // The status report shows the connection that the tick last found.
        {"next pass, invalid track, offline", [](CProtocolEngine& e) { e.Handshaken(); e.m_playing = 1; CZimblerProbe::SetTrackStatus(e, "Directory not included"); CZimblerProbe::Platform(e).connection = nullptr; CZimblerProbe::InternetConnected(e); },
         "Cached Files\t2 (1KB) Sending on next pass\r\nPlayback State\tPlaying (Invalid - Directory not included)\r\nSubmit Interval\t0\r\nConn. Status\tNo Connection Available\r\nLast Response\t\r\nLast Message\t"},
        {"disconnected by the service", [](CProtocolEngine& e) { ProbeState(e).disconnectReason = "Server is currently unavailable"; },
         "Cached Files\t2 (1KB) Waiting for connection...\r\nPlayback State\tStopped\r\nSubmit Interval\t0\r\nConn. Status\tDisconnected - Server is currently unavailable\r\nLast Response\t\r\nLast Message\t"},
        {"handshake in progress", [](CProtocolEngine& e) { ProbeState(e).handshakeInProgress = 1; },
         "Cached Files\t2 (1KB) Waiting for connection...\r\nPlayback State\tStopped\r\nSubmit Interval\t0\r\nConn. Status\tHandshake in progress\r\nLast Response\t\r\nLast Message\t"},
        {"handshake waiting", [](CProtocolEngine& e) { ProbeState(e).lastHandshakeAttempt = Dates::Now(); ProbeState(e).handshakeWaitMinutes = 2; },
         "Cached Files\t2 (1KB) Waiting for connection...\r\nPlayback State\tStopped\r\nSubmit Interval\t0\r\nConn. Status\tHandshaking in approx 120s\r\nLast Response\t\r\nLast Message\t"},
        {"no password", [](CProtocolEngine& e) { EditSettings(e, [](ZimblerSettings& s) { s.password = ""; }); },
         "Cached Files\t2 (1KB) Waiting for connection...\r\nPlayback State\tStopped\r\nSubmit Interval\t0\r\nConn. Status\tNo Username/Password entered\r\nLast Response\t\r\nLast Message\t"},
        // clang-format on
    };
    for (const auto& c : cases) {
        CAPTURE(std::string(c.name));
        CProtocolFixture fixture;
        CTempDir dir;
        CProtocolEngine engine(fixture.Platform());
        // The cache is loaded into the temporary directory before records are added.
        CZimblerProbe::Cache(engine).Load(dir.Path(), "");
        CZimblerProbe::Cache(engine).AddSubmission(Stamped("A"));
        // 1606 / 1024 truncates to 1, so each case's first line shows "2 (1KB)".
        CZimblerProbe::Cache(engine).AddSubmission(Stamped("B"));  // 1606 bytes
        // setUp runs after the cache is filled, so it only changes playback, connection or
        // response state.
        c.setUp(engine);
        // The expected text is compared byte for byte. In the third case, "FAILED   busy now \r"
        // is shown as Last Response "FAILED" and Last Message "busy now", trimmed.
        CHECK(engine.GetStatusText() == c.text);
    }
}

TEST_CASE("the status report shows the connection the tick found, and never asks the system") {
    CProtocolFixture fixture;
    CProtocolEngine engine(fixture.Platform());
    engine.Handshaken();
    const auto status = [&] {
        const std::string text = engine.GetStatusText();
        // 13 is the length of "Conn. Status\t". The substring runs from there to the CRLF before
        // Last Response.
        return text.substr(text.find("Conn. Status\t") + 13,
                           text.find("\r\nLast Response") - text.find("Conn. Status\t") - 13);
    };
    // Call count after the handshake, taken as the baseline.
    const int asked = fixture.connection.calls;
    CHECK(status() == "Connected");
    fixture.connection.connected = 0;
    fixture.connection.flags = 0;
    // The fake now reports offline, but the report still shows the state the last tick found.
    CHECK(status() == "Connected");  // not asked yet
    CHECK(fixture.connection.calls == asked);

    engine.TimerCallback();  // nothing cached, nothing else asks: the tick asks for the report
    CHECK(fixture.connection.calls > asked);
    // The tick's answer reaches the report.
    CHECK(status() == "No Connection Available");
    const int askedByTick = fixture.connection.calls;
    engine.TimerCallback();  // asked once per report: again after the report above
    CHECK(fixture.connection.calls > askedByTick);
    const int askedAgain = fixture.connection.calls;
    engine.TimerCallback();  // no report since: the idle tick asks nothing
    CHECK(fixture.connection.calls == askedAgain);
}

TEST_CASE("the last submissions are listed newest first") {
    CProtocolFixture fixture;
    CProtocolEngine engine(fixture.Platform());
    // Added oldest first, listed newest first. A non-empty album appears in parentheses, and an
    // empty one adds nothing.
    CZimblerProbe::AddLastSubmission(engine, Stamped("Old", "Album"));
    CZimblerProbe::AddLastSubmission(engine, Stamped("New"));
    CHECK(engine.GetLastSubmissionsText() ==
          "1. New - Title\r\n2. Old - Title (Album)\r\n3. \r\n4. \r\n5. \r\n");
}

TEST_CASE("the batch countdown shown is the one that chose the line, even at a second's turn") {
    // A clock that moves on a second at every reading.
    class CSteppingClock : public CManualClock {
      public:
        // Returns the current reading and then moves the clock one second on, so every later
        // reading is one second later.
        std::time_t Now() override {
            const std::time_t now = CManualClock::Now();
            SetNow(now + 1);
            return now;
        }
    };
    CProtocolFixture fixture;
    CTempDir dir;
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::Cache(engine).Load(dir.Path(), "");
    CZimblerProbe::Cache(engine).AddSubmission(Stamped("A"));
    engine.Handshaken();
    CSteppingClock clock;
    // The stepping clock serves every Dates::Now() call until the end of the scope, including the
    // one on the next line.
    CScopedClock scoped(clock);
    // The next batch is due two seconds after this reading: one second left at the next one.
    ProbeState(engine).lastCacheSend = Dates::Add(Dates::Now(), Dates::Span(0, 0, 0, -13));
    const std::string text = engine.GetStatusText();
    // One record of 803 bytes stays under 1024, so it shows in bytes. The countdown must be "1s"
    // from the same reading that chose the "Sending in" line.
    CHECK(text.substr(0, text.find("\r\n")) == "Cached Files\t1 (803 Bytes) Sending in 1s");
}

TEST_CASE("the status report warns, and the log tells once, while plays cannot be kept") {
    // The report of a disabled, idle engine. Each case expects it with a warning line appended.
    const std::string idle =
        "Cached Files\t0 (0 Bytes)\r\nPlayback State\tStopped\r\n"
        "Submit Interval\t0\r\nConn. Status\tDisabled\r\n"
        "Last Response\t\r\nLast Message\t";
    const struct {
        const char* name;
        void (*setUp)(CProtocolEngine&, const std::string& dir);
        std::string warning;
        std::string logLine;
    } cases[] = {
        // clang-format off
        {"the cache folder cannot be written", [](CProtocolEngine& e, const std::string& dir) { CZimblerProbe::SetFolders(e, CZimblerProbe::WorkingDir(e), dir); CZimblerProbe::Cache(e).Load(dir, ""); },
         "Warning\tUnsent plays can't be saved to disk", "ERROR - Plays that cannot be sent are kept in memory only: the cache file in %s cannot be written"},
        // Not loaded: the records stay in memory, and no file is written 1000 times.
        {"the cache is full", [](CProtocolEngine& e, const std::string&) { for (int i = 0; i < 1000; ++i) CZimblerProbe::Cache(e).AddSubmission(Stamped("Waiting")); },
         "Warning\tPlays are being lost: the cache is full", "ERROR - Plays are being lost: the cache is full"},
        {"caching is off", [](CProtocolEngine& e, const std::string&) { EditSettings(e, [](ZimblerSettings& s) { s.allowCache = 0; }); },
         "Warning\tPlays are being lost: caching is off", "ERROR - Plays that cannot be sent are lost: caching is off (allowcache)"},
        // clang-format on
    };
    for (const auto& c : cases) {
        CAPTURE(std::string(c.name));
        CProtocolFixture fixture;
        CTempDir dir;
        CCapturedLog log;
        CProtocolEngine engine(fixture.Platform());
        // Disabled, so Conn. Status matches the idle text in every case.
        ProbeState(engine).settings.enabled = 0;
        c.setUp(engine, dir.Path());
        {
            CFaultyFileSystem readOnly(1, CFaultyFileSystem::Mode::Crash);  // every write fails
            CScopedFileSystem installed(readOnly);
            CZimblerProbe::CacheSong(engine, Stamped("Lost"));
            // Two plays fail, but the log line is expected once.
            CZimblerProbe::CacheSong(engine, Stamped("Lost too"));
        }
        const std::string text = engine.GetStatusText();
        // Only the text from Playback State on is compared; the Cached Files line differs from
        // case to case.
        CHECK(text.substr(text.find("Playback State")) ==
              idle.substr(idle.find("Playback State")) + "\r\n" + c.warning);
        std::string logLine = c.logLine;
        // The first case's log line names the cache folder; its %s is replaced by the temporary
        // path.
        if (logLine.find("%s") != std::string::npos) {
            logLine.replace(logLine.find("%s"), 2, dir.Path());
        }
        CHECK(log.Count("CZimbler::CacheSong\t\t" + logLine) == 1);
    }
}

TEST_CASE("a play kept again ends the warning") {
    CProtocolFixture fixture;
    CTempDir dir;
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::Cache(engine).Load(dir.Path(), "");
    {
        CFaultyFileSystem readOnly(1, CFaultyFileSystem::Mode::Crash);
        CScopedFileSystem installed(readOnly);
        // The one play that is not written starts the warning.
        CZimblerProbe::CacheSong(engine, Stamped("Lost"));
    }
    CHECK(engine.GetStatusText().find("Warning\t") != std::string::npos);
    CZimblerProbe::CacheSong(engine, Stamped("Kept"));
    // With writes working again, the next play is kept and the warning ends.
    CHECK(engine.GetStatusText().find("Warning\t") == std::string::npos);
    // The file holds two records, so the play held in memory was written together with the new
    // one.
    CHECK(CTempDir::ReadAll(dir.File("harkvale.99.cache")).size() == 2 * sizeof(CSubmission));
}

TEST_CASE("the worst warning wins, and a warning ends with its cause") {
    CProtocolFixture fixture;
    CProtocolEngine engine(fixture.Platform());
    // Returns the text after "Warning\t", which is 8 characters, or an empty string when there is
    // no warning.
    auto warning = [&engine] {
        const std::string text = engine.GetStatusText();
        const size_t at = text.find("Warning\t");
        return at == std::string::npos ? std::string() : text.substr(at + 8);
    };
    // Not loaded: no file can be written, so every play is held in memory only.
    for (int i = 0; i < 999; ++i) {
        CZimblerProbe::Cache(engine).AddSubmission(Stamped("Waiting " + std::to_string(i)));
    }
    // The 1000th play fits but is held only in memory, so the disk warning shows.
    CZimblerProbe::CacheSong(engine, Stamped("In memory"));
    CHECK(warning() == "Unsent plays can't be saved to disk");
    // The 1001st play is lost, and the full-cache warning replaces the disk warning.
    CZimblerProbe::CacheSong(engine, Stamped("Lost"));
    CHECK(warning() == "Plays are being lost: the cache is full");
    // Removing one record ends the full state, so the disk warning shows again.
    CZimblerProbe::Cache(engine).RemoveAt(0);
    CHECK(warning() == "Unsent plays can't be saved to disk");
    std::vector<CSubmission> all;
    for (int i = 0; i < CZimblerProbe::Cache(engine).GetCount(); ++i) {
        all.push_back(CZimblerProbe::Cache(engine).GetAt(i));
    }
    // Removing every record as sent leaves nothing held in memory, so no warning remains.
    CZimblerProbe::Cache(engine).RemoveSent(all);
    CHECK(warning().empty());
    CHECK(engine.GetStatusText().find("Cached Files\t0 (0 Bytes)\r\n") == 0);
}
