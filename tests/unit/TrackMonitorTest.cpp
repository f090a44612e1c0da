// Track monitoring: the goal table, ticks against a fake player, the filter, the last five plays.
#include <doctest/doctest.h>

#include <cstring>

#include "core/Threading.h"
#include "support/CapturedLog.h"
#include "support/FakePlayer.h"
#include "support/FakeRegistry.h"
#include "support/FaultyFileSystem.h"
#include "support/PassThroughFileSystem.h"
#include "support/ZimblerProbe.h"

namespace {

// Runs CZimbler's track monitoring against CFakePlayer, driving ticks through TimerCallback and
// reading internal state through CZimblerProbe. MonitorEngine wires a fake registry and fake
// credentials into a platform and turns the cache off. Its helpers tick until the play reaches the
// last-submission list. The tests cover the goal table, when a play is handed on, held and stopped
// states, path filters, and the last five plays with the submission log. Two races run on CThread:
// a held log append that must not block a new item, and concurrent ticks that must never overlap.
struct MonitorEngine {
    CFakeRegistry registry;
    CFakeCredentials credentials;
    CPlatform platform = Platform();
    // The player is built from platform, so platform must be declared above it, because members
    // are constructed in declaration order.
    CFakePlayer player{platform};

    MonitorEngine() {
        EditSettings(player, [&](ZimblerSettings& s) { s.allowCache = 0; });
    }  // nothing reaches a cache file here
    CPlatform Platform() {
        CPlatform p;
        p.registry = &registry;
        p.credentials = &credentials;
        return p;
    }
    // Runs ticks until the play is listed as submitted: the tick it happened at, or 0.
    int TicksToSubmission(int maxTicks) {
        for (int tick = 1; tick <= maxTicks; ++tick) {
            player.TimerCallback();
            if (Submitted()) {
                return tick;
            }
        }
        return 0;
    }
    // Slot 0 of the last-submission list is empty on a fresh engine, so any artist found there
    // means a play has been handed on.
    bool Submitted() { return !CZimblerProbe::LastSubmission(player, 0).GetArtist().empty(); }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) {
            player.TimerCallback();
        }
    }
};

}  // namespace

TEST_CASE("the goal is half the length in ten-second ticks, at most 24, never under 30 s") {
    const struct {
        int length, result, goal;
    } rows[] = {{-5, 1, 24}, {0, 1, 24},   {29, 0, 7},   {30, 1, 1},   {59, 1, 2},
                {61, 1, 3},  {300, 1, 15}, {479, 1, 23}, {600, 1, 24}, {7200, 1, 24}};
    for (const auto& row : rows) {
        CAPTURE(row.length);
        MonitorEngine engine;
        // The 7 set here is what Goal still reports when CalculateGoal refuses a length, as the 29
        // s row shows.
        CZimblerProbe::SetCount(engine.player, 7, 0);
        // The goal is half the length, floored to whole ten-second ticks and capped at 24. For
        // example, 61 s gives 30 s and 3 ticks, and 479 s gives 239 s and 23 ticks. A length of 0
        // or below takes the cap, and 1 to 29 s fails.
        CHECK(CZimblerProbe::CalculateGoal(engine.player, row.length) == row.result);
        CHECK(CZimblerProbe::Goal(engine.player) == row.goal);
    }
}

TEST_CASE("a play is handed on at the tick that completes its goal, once") {
    const struct {
        const char* name;
        int tagLength, playerLength, submittedAt;
        const char* length;
    } rows[] = {
        {"300 s", 300, -1, 15, "300"},
        {"600 s", 600, -1, 24, "600"},
        {"30 s", 30, 30, 1, "30"},
        {"29 s is never submitted", 29, -1, 0, ""},
        {"no length anywhere: 24 ticks, recorded as 240 s", 0, -1, 24, "240"},
        {"the player's length wins over the tag's", 600, 60, 3, "600"},
        {"the player's length appears later", 0, 300, 15, "240"},
        {"the player's length is too short", 300, 20, 0, ""},
    };
    for (const auto& row : rows) {
        CAPTURE(std::string(row.name));
        MonitorEngine engine;
        engine.player.Play("C:\\Music\\Artist\\song.mp3", "Artist", "Title", "Album", row.tagLength,
                           row.playerLength);
        // A player length, when one is given, sets the goal: 60 s gives 3 ticks even with a 600 s
        // tag, and 20 s means the play is never handed on. The recorded length stays the tag's, or
        // 240 when the tag has none.
        CHECK(engine.TicksToSubmission(40) == row.submittedAt);
        if (row.submittedAt) {
            CSubmission record = CZimblerProbe::LastSubmission(engine.player, 0);
            CHECK(record.GetArtist() == "Artist");
            CHECK(record.GetTitle() == "Title");
            CHECK(record.GetAlbum() == "Album");
            CHECK(record.GetLength() == row.length);
            CHECK(record.GetPath() == "C:\\Music\\Artist\\song.mp3");
            // Only the stamp's size is checked, since no manual clock is installed for these
            // engines.
            CHECK(record.GetPlayedAt().size() == 19);
            CHECK(CZimblerProbe::SecondsToGoal(engine.player) == 0);
            // Playing on does not count the track again.
            engine.Ticks(30);
            // If a second record had been pushed in front, slot 1 would now hold the first one. So
            // slot 1 must stay empty.
            CHECK(CZimblerProbe::LastSubmission(engine.player, 1).GetArtist().empty());
        }
    }
}

TEST_CASE("every tick gives a due handshake its chance; a tick already running is not entered") {
    MonitorEngine engine;
    EditSettings(engine.player, [&](ZimblerSettings& s) {
        s.username = "listener";
        s.password = "5f933566e6a228758725650790720349";
    });
    // With the busy flag set, the tick returns at once. No handshake attempt is recorded, and the
    // flag is left as it was.
    CZimblerProbe::SetTickBusy(engine.player, 1);
    engine.player.TimerCallback();
    CHECK(engine.player.Snapshot().lastHandshakeAttempt == kLongAgoDate);
    CHECK(CZimblerProbe::TickBusy(engine.player) == 1);
    CZimblerProbe::SetTickBusy(engine.player, 0);
    engine.player.TimerCallback();  // no track is watched: the handshake still comes first
    // The attempt date has moved past kLongAgoDate, and the tick clears its busy flag on the way
    // out.
    CHECK(engine.player.Snapshot().lastHandshakeAttempt > kLongAgoDate);
    CHECK(CZimblerProbe::TickBusy(engine.player) == 0);
}

TEST_CASE("the tick puts the debug log's new lines on the disk, and only when there are some") {
    CFaults faults;  // nothing armed: it counts the flushes
    CFaultyFileSystem files(faults, false);
    CScopedFileSystem installed(files);
    CCapturedLog log(5);
    MonitorEngine engine;
    // A line logged outside any tick leaves unflushed output, and the next tick flushes it exactly
    // once.
    Debug().Log(5, "CTest::Line", "written by another thread");
    CHECK(faults.Calls("file.Flush") == 0);
    engine.player.TimerCallback();
    CHECK(faults.Calls("file.Flush") == 1);
    engine.player.TimerCallback();  // no line since the last flush
    CHECK(faults.Calls("file.Flush") == 1);
}

TEST_CASE("a 29 s track is refused at its start with the reason") {
    CCapturedLog log;
    MonitorEngine engine;
    // The 29 s length is refused inside Play itself, before any tick runs.
    engine.player.Play("C:\\x.mp3", "A", "T", "", 29);
    CHECK(CZimblerProbe::GetTrackStatus(engine.player) == "Failed to calculate goal");
    // -1 marks that no play is being counted.
    CHECK(CZimblerProbe::SecondsToGoal(engine.player) == -1);
    CHECK(log.Count("CZimbler::CalculateGoal\t\tERROR - Song length 29s is not allowed, song will "
                    "not be submitted.") == 1);
    CHECK(log.Count("CZimbler::OnTrackPlay\t\tFailed to calculate goal for file - C:\\x.mp3") == 1);
}

TEST_CASE("pause and buffering hold the count, stop drops the watch") {
    CCapturedLog log;
    // A stream that buffers for a moment in the middle of a play still counts it.
    for (int held : {int(CFakePlayer::kPaused), int(CFakePlayer::kBuffering)}) {
        CAPTURE(held);
        MonitorEngine engine;
        engine.player.Play("C:\\a.mp3", "A", "T", "", 300);
        engine.Ticks(5);
        engine.player.m_state = held;
        engine.Ticks(12);
        // Five playing ticks count 50 s of the 150 s goal, and the twelve held ticks add nothing.
        // That leaves 100 s, which ten more playing ticks complete.
        CHECK(CZimblerProbe::SecondsToGoal(engine.player) == 100);
        engine.player.m_state = CFakePlayer::kPlaying;
        CHECK(engine.TicksToSubmission(20) == 10);
    }
    SUBCASE("buffering before the first counted tick") {
        MonitorEngine engine;
        engine.player.Play("C:\\a.mp3", "A", "T", "", 300);
        engine.player.m_state = CFakePlayer::kBuffering;
        engine.Ticks(3);
        // Held before its first counted tick, the play still needs its full 150 s, and no stop is
        // logged.
        CHECK(CZimblerProbe::SecondsToGoal(engine.player) == 150);
        engine.player.m_state = CFakePlayer::kPlaying;
        CHECK(engine.TicksToSubmission(20) == 15);
        CHECK(log.Count("CZimbler::TimerCallback\t\tPlayback stopped. Track monitoring aborted.") ==
              0);
    }
    {
        MonitorEngine engine;
        engine.player.Play("C:\\a.mp3", "A", "T", "", 300);
        engine.Ticks(3);
        engine.player.m_state = CFakePlayer::kStopped;
        engine.Ticks(1);
        CHECK(CZimblerProbe::SecondsToGoal(engine.player) == -1);
        CHECK(CZimblerProbe::GetTrackStatus(engine.player) == "Didn't detect track play");
        engine.player.m_state = CFakePlayer::kPlaying;
        // Going back to playing does not revive the dropped watch, because nothing new has been
        // played.
        CHECK(engine.TicksToSubmission(30) == 0);
    }
    // Only the stopped engine logs the abort, and it does so once.
    CHECK(log.Count("CZimbler::TimerCallback\t\tPlayback stopped. Track monitoring aborted.") == 1);
}

TEST_CASE("an item without readable tags stops the count; a new play starts it afresh") {
    MonitorEngine engine;
    engine.player.Play("C:\\a.mp3", "A", "T", "", 300);
    engine.Ticks(3);
    // Taking the item away and then raising a play event ends the count that was already running.
    engine.player.m_hasItem = false;
    engine.player.OnTrackPlay();
    CHECK(CZimblerProbe::GetTrackStatus(engine.player) == "Cannot read file tag");
    engine.Ticks(20);
    CHECK_FALSE(engine.Submitted());
    // A play with no artist is refused the same way as an item with unreadable tags.
    engine.player.Play("C:\\a.mp3", "", "T", "", 300);  // no artist
    CHECK(CZimblerProbe::GetTrackStatus(engine.player) == "Cannot read file tag");
    engine.player.Play("C:\\a.mp3", "A", "T", "", 300);
    // The new play counts from zero, so it needs all 15 ticks.
    CHECK(engine.TicksToSubmission(20) == 15);
}

TEST_CASE("which paths may be submitted") {
    // clang-format off
    const struct {
        int allowHttp;
        std::vector<std::pair<int, const char*>> directories;  // exclude flag, path
        const char* path;
        int result;
        const char* status;
    } rows[] = {
        {0, {},                                             "C:\\MUSIC\\SONG.MP3",           1, "Unknown"},
        {0, {},                                             "c:\\music\\clip.mpeg",          0, "Cannot submit Video files"},
        {0, {},                                             "C:\\V\\A.wmv",                  0, "Cannot submit Video files"},
        {0, {},                                             "C:\\V\\A.Nsv",                  0, "Cannot submit Video files"},
        {0, {},                                             "C:\\MUSIC\\CLIP.mpeg4",         1, "Unknown"},
        {0, {},                                             "C:\\CLIPS.AVI\\SONG",           1, "Unknown"},
        {0, {},                                             "http://radio.example/live.mp3", 0, "Cannot submit HTTP streams"},
        {0, {},                                             "HtTp://radio.example/x.avi",    0, "Cannot submit HTTP streams"},
        {1, {{1, "C:\\"}},                                  "http://radio.example/x.avi",    1, "Unknown"},
        {0, {{1, "C:\\"}},                                  "\\\\server\\share\\x.avi",      1, "Unknown"},
        {0, {},                                             "a.b",                           1, "Unknown"},
        {0, {{0, "C:\\MUSIC\\"}},                           "C:\\MUSIC\\A\\X.MP3",           1, "Unknown"},
        {0, {{0, "C:\\MUSIC\\"}},                           "D:\\OTHER\\X.MP3",              0, "Directory not included"},
        {0, {{0, "C:\\MUSIC\\"}},                           "D:\\OTHER\\SUB\\X.MP3",         1, "Unknown"},
        {0, {{0, "C:\\MUSIC\\"}, {1, "C:\\MUSIC\\LIVE\\"}}, "C:\\MUSIC\\LIVE\\X.MP3",        0, "Directory not included"},
        {0, {{1, "C:\\MUSIC\\LIVE\\"}, {0, "C:\\MUSIC\\"}}, "C:\\MUSIC\\LIVE\\X.MP3",        1, "Unknown"},
        {0, {{0, "c:\\music\\"}},                           "C:\\Music\\x.mp3",              1, "Unknown"},
        {0, {{1, "c:\\music\\"}},                           "C:\\Music\\x.mp3",              0, "Directory not included"},
    };
    // clang-format on
    for (const auto& row : rows) {
        CAPTURE(std::string(row.path));
        CAPTURE(row.directories.size());
        MonitorEngine engine;
        // Each row gets a fresh engine, so settings and directory lists never carry over from the
        // row before.
        EditSettings(engine.player, [&](ZimblerSettings& s) { s.allowHttp = row.allowHttp; });
        std::vector<DirEntry> directories;
        for (const auto& directory : row.directories) {
            DirEntry entry = {};
            entry.exclude = directory.first;
            std::strcpy(entry.path, directory.second);
            directories.push_back(entry);
        }
        engine.player.SetDirectories(directories);
        // Video is judged by extension with case ignored: mpeg, wmv and nsv are refused, while
        // mpeg4 passes. An http prefix in any case is refused unless allowHttp is set. When two
        // entries match, the later one decides, so excluding LIVE after including MUSIC refuses
        // the file, and the reverse order allows it.
        CHECK(CZimblerProbe::CanSubmit(engine.player, row.path) == row.result);
        // The status stays Unknown for an allowed path and names the reason for a refused one.
        CHECK(CZimblerProbe::GetTrackStatus(engine.player) == row.status);
    }
}

TEST_CASE("a refused item is logged with its reason and never counted") {
    CCapturedLog log;
    MonitorEngine engine;
    engine.player.Play("C:\\Video\\clip.wmv", "A", "T", "", 300);
    // The refusal happens in the play event and is logged together with the path.
    CHECK(log.Count("CZimbler::OnTrackPlay\t\tSkipping submission - Cannot submit Video files "
                    "(C:\\Video\\clip.wmv)") == 1);
    CHECK(engine.TicksToSubmission(30) == 0);
}

TEST_CASE("the last five submissions, newest first, and the submission log") {
    CTempDir dir;
    MonitorEngine engine;
    CZimblerProbe::SetSubmissionLogFile(engine.player, dir.File("zimblog.txt"));
    EditSettings(engine.player, [&](ZimblerSettings& s) { s.logSubmissions = 1; });
    // Six records go in, one more than the list holds, so Title 1 falls out and slot 0 ends up
    // holding Title 6.
    for (int i = 1; i <= 6; ++i) {
        CSubmission record;
        record.Set("Artist", "Title " + std::to_string(i), "", "200", "C:\\a.mp3", "");
        record.SetPlayedNow();
        CZimblerProbe::AddLastSubmission(engine.player, record);
    }
    for (int slot = 0; slot < 5; ++slot) {
        CHECK(CZimblerProbe::LastSubmission(engine.player, slot).GetTitle() ==
              "Title " + std::to_string(6 - slot));
    }
    const std::string logged = CTempDir::ReadAll(dir.File("zimblog.txt"));
    // The log starts with Title 1 even though that record has left the list, and Title 6 is in the
    // log as well.
    CHECK(logged.find("Artist~Title 1~~200~~") == 0);
    CHECK(logged.find("Artist~Title 6~~200~~") != std::string::npos);
}

namespace {

// Holds each append to the submission log until released, as a slow disk or a virus scanner
// would.
class CHeldLogFileSystem : public CPassThroughFileSystem {
  public:
    // Holds only appends whose path contains zimblog.txt. m_entered tells the test that the append
    // has begun. m_release, set by the test, lets the append go on to the platform file system.
    std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) override {
        if (mode == FileMode::Append && path.find("zimblog.txt") != std::string::npos) {
            m_entered.Set();
            m_release.Wait(60000);
        }
        return PlatformFileSystem().Open(path, mode);
    }
    CEvent m_entered;
    CEvent m_release;
};

// Shared between the test and one worker thread. done is set once the worker's call has returned.
struct CLoggedPlay {
    CFakePlayer* player;
    CSubmission record;
    CEvent done;
};

// Runs on its own thread, so the log append can block there while the test goes on.
unsigned AddToLastFive(void* argument) {
    auto* play = static_cast<CLoggedPlay*>(argument);
    CZimblerProbe::AddLastSubmission(*play->player, play->record);
    play->done.Set();
    return 0;
}

// Starts a new item from a second thread, as the player would while a tick is stuck on the disk.
unsigned StartItem(void* argument) {
    auto* play = static_cast<CLoggedPlay*>(argument);
    play->player->Play("C:\\Music\\next.mp3", "Next", "Song", "", 300);
    play->done.Set();
    return 0;
}

}  // namespace

TEST_CASE("with logsubs set, a Playing event does not wait for the submission log's disk") {
    CTempDir dir;
    MonitorEngine engine;
    CZimblerProbe::SetSubmissionLogFile(engine.player, dir.File("zimblog.txt"));
    EditSettings(engine.player, [&](ZimblerSettings& s) { s.logSubmissions = 1; });
    CHeldLogFileSystem held;
    CScopedFileSystem installed(held);
    CLoggedPlay logged{&engine.player, CSubmission(), {}};
    logged.record.Set("Artist", "Title", "", "200", "C:\\a.mp3", "");
    logged.record.SetPlayedNow();
    CThread tick;
    REQUIRE(tick.Start(AddToLastFive, &logged));
    // Waits until the append is really stuck inside Open before the second thread starts.
    REQUIRE(held.m_entered.Wait(60000));
    // The tick's append is held on the disk; the player starts the next item meanwhile.
    CLoggedPlay next{&engine.player, CSubmission(), {}};
    CThread player;
    REQUIRE(player.Start(StartItem, &next));
    // The new item must finish while the append is still held, so Play may not wait for the log's
    // disk.
    CHECK(next.done.Wait(30000));
    held.m_release.Set();
    CHECK(logged.done.Wait(60000));
    REQUIRE(player.Join(60000));
    REQUIRE(tick.Join(60000));
    // After the release, the held line reaches the file and the new item is the current track.
    CHECK(std::string(CZimblerProbe::CurrentTrack(engine.player).title) == "Song");
    CHECK(CTempDir::ReadAll(dir.File("zimblog.txt")).find("Artist~Title~~200~~") == 0);
}

namespace {

// Counts ticks that are inside the player at the same moment.
class COverlapPlayer : public CFakePlayer {
  public:
    using CFakePlayer::CFakePlayer;
    // Raises m_mostInside to the highest number of calls seen inside at once. The compare-exchange
    // loop retries only while the new count is still the higher one. The 1 ms wait widens the
    // window in which a second tick could enter.
    int IsPlaying() override {
        const int inside = ++m_inside;
        int seen = m_mostInside;
        while (inside > seen && !m_mostInside.compare_exchange_weak(seen, inside)) {
        }
        CEvent pause;
        pause.Wait(1);
        --m_inside;
        return CFakePlayer::IsPlaying();
    }
    std::atomic<int> m_inside{0};
    std::atomic<int> m_mostInside{0};
};

// Shared by all three threads, and each of them makes rounds calls.
struct Race {
    COverlapPlayer* player;
    int rounds;
};

// Calls TimerCallback rounds times. Two of these run at once to test for overlapping ticks.
unsigned Ticks(void* argument) {
    Race* race = static_cast<Race*>(argument);
    for (int i = 0; i < race->rounds; ++i) {
        race->player->TimerCallback();
    }
    return 0;
}

// Raises play events while the ticks run, so new items arrive in the middle of a tick.
unsigned Plays(void* argument) {
    Race* race = static_cast<Race*>(argument);
    for (int i = 0; i < race->rounds; ++i) {
        race->player->OnTrackPlay();
    }
    return 0;
}

}  // namespace

TEST_CASE("ticks never overlap, and new items arrive safely while a tick runs") {
    CFakeRegistry registry;
    CPlatform platform;
    platform.registry = &registry;
    COverlapPlayer player(platform);
    EditSettings(player, [&](ZimblerSettings& s) { s.allowCache = 0; });
    // A 30 s track needs one tick, so the ticks reach the submit path during the race.
    player.Play("C:\\a.mp3", "A", "T", "", 30);
    Race race{&player, 200};
    CThread first, second, plays;
    REQUIRE(first.Start(Ticks, &race));
    REQUIRE(second.Start(Ticks, &race));
    REQUIRE(plays.Start(Plays, &race));
    CHECK(first.Join(60000));
    CHECK(second.Join(60000));
    CHECK(plays.Join(60000));
    // No two calls were ever inside IsPlaying at the same moment.
    CHECK(player.m_mostInside == 1);
    // The busy flag is clear once every thread has finished.
    CHECK(CZimblerProbe::TickBusy(player) == 0);
}
