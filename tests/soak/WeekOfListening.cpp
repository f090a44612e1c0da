// A random week of listening: one seed drives a life of the engine (tracks played, paused,
// buffered, stopped and skipped; a service that answers well, badly, with nonsense, not at all or
// never; the connection coming and going; the dialog's Save, Enable and Disable; the plug-in
// released and created again from disk; the process crashing), and a small model of its own says
// which plays counted. At the end, once the service behaves, every counted play must have reached
// the service exactly once, and nothing may be left in the cache or in refused.txt.
//
//   soak [seconds [seed [steps]]]
//
// Lives with the seeds from `seed` on (default: from the clock) until `seconds` have passed, at
// least one; `steps` cuts each life short. A failing life prints its seed, what failed and the
// shortest prefix of its steps that still fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/Debug.h"
#include "support/FakeConnectionSystem.h"
#include "support/FakeHttpClient.h"
#include "support/FakePlayer.h"
#include "support/FakeQuestions.h"
#include "support/FakeRegistry.h"
#include "support/FakeSystemFacts.h"
#include "support/FaultyFileSystem.h"
#include "support/FixtureModule.h"
#include "support/ManualClock.h"
#include "support/ZimblerProbe.h"

namespace {

ModuleHandle const kModule = reinterpret_cast<ModuleHandle>(0x10000000);
const char kUser[] = "joe";
const char kPasswordDigest[] = "5f4dcc3b5aa765d61d8327deb882cf99";
const int kStepsPerLife = 500;
const int kTickMs = 10000;  // the product's tick: ten one-second waits

// Time moves only when the life moves it: the engine's own tick thread waits until it is
// stopped, and every tick is made by the life, one at a time.
class CLifeClock : public CManualClock {
  public:
    void Pause(CEvent& wake, uint32_t) override {
        while (!wake.Wait(60000)) {
        }
    }
};

// What the service answers.
enum Answer {
    kOk,
    kFailed,  // "FAILED" with a reason
    kBadSession,
    kBadAuth,
    kServerError,  // 401, 500 or 503
    kGarbage,      // a 200 with text that is no answer
    kEmpty,        // a 200 with nothing in it
    kHang,         // never answers: the request is ended by the engine's time limit or a release
    kRefused,      // the connection is refused
    kAnswers,
    kFlaky = kAnswers,  // a mood: each request gets an answer of its own, mostly OK
};
const char* const kAnswerNames[] = {"OK",      "FAILED", "BADSESSION", "BADAUTH", "5xx",
                                    "garbage", "empty",  "hangs",      "refused", "flaky"};

enum class Step {
    Play,   // a new track (skipping the one playing)
    Ticks,  // some ticks of ten seconds
    Pause,
    Resume,
    Buffer,
    Stop,
    Service,     // the service's mood changes
    Refuse,      // the service refuses the newest counted play, whatever it is sent with
    Connection,  // the connection goes away or comes back
    Save,        // the dialog's Save, the password typed again or not
    Enable,
    Disable,
    Release,    // the player releases the plug-in and creates it again
    Crash,      // the process dies within some ticks and the player starts again
    Night,      // hours pass between two ticks
    SendAgain,  // the dialog's "Send refused plays again"
};

struct CStep {
    Step kind;
    int value;  // track length, ticks, mood, hours, ...

    std::string Text() const {
        char text[80];
        switch (kind) {
            case Step::Play:
                std::snprintf(text, sizeof(text), "play a track of %d s", value);
                break;
            case Step::Ticks:
                std::snprintf(text, sizeof(text), "%d ticks", value);
                break;
            case Step::Pause:
                return "pause";
            case Step::Resume:
                return "resume";
            case Step::Buffer:
                return "buffer";
            case Step::Stop:
                return "stop";
            case Step::Service:
                std::snprintf(text, sizeof(text), "the service: %s", kAnswerNames[value]);
                break;
            case Step::Refuse:
                return "the service refuses the newest counted play";
            case Step::Connection:
                return value ? "connection back" : "connection gone";
            case Step::Save:
                return value ? "Save, the password typed again" : "Save";
            case Step::Enable:
                return "Enable";
            case Step::Disable:
                return "Disable";
            case Step::Release:
                return "release and create again";
            case Step::Crash:
                std::snprintf(text, sizeof(text), "crash within %d ticks", value);
                break;
            case Step::Night:
                std::snprintf(text, sizeof(text), "%d hours pass", value);
                break;
            case Step::SendAgain:
                return "send the refused plays again";
        }
        return text;
    }
};

// Seconds, now and then too short to count, or none in the tags.
int TrackLength(std::mt19937& random) {
    const uint32_t shape = random() % 20;
    return shape < 3 ? 5 + int(random() % 25) : shape < 5 ? 0 : 30 + int(random() % 570);
}

// The life's steps, from its seed alone: a prefix of them is the same life cut short.
std::vector<CStep> Steps(uint32_t seed, int count) {
    std::mt19937 random(seed);
    auto below = [&](int n) { return int(random() % uint32_t(n)); };
    // Weights of the step kinds, in the order of Step.
    const int weights[] = {12, 36, 3, 8, 2, 2, 8, 1, 3, 2, 3, 1, 1, 1, 2, 1};
    int total = 0;
    for (int weight : weights) {
        total += weight;
    }
    std::vector<CStep> steps;
    for (int i = 0; i < count; ++i) {
        int pick = below(total), kind = 0;
        while (pick >= weights[kind]) {
            pick -= weights[kind++];
        }
        CStep step{Step(kind), 0};
        switch (step.kind) {
            case Step::Play:
                step.value = TrackLength(random);
                break;
            case Step::Ticks:
                step.value = 1 + below(30);
                break;
            case Step::Service:
                // Mostly well or now and then badly; sometimes one answer for a while.
                step.value = below(5) < 2 ? kOk : below(3) ? kFlaky : below(kAnswers);
                break;
            case Step::Connection:
            case Step::Save:
                step.value = below(2);
                break;
            case Step::Crash:
                step.value = 1 + below(4);
                break;
            case Step::Night:
                step.value = 1 + below(9);
                break;
            default:
                break;
        }
        steps.push_back(step);
    }
    return steps;
}

// The plays' titles in a submission body ("&t[0]=T12&..."), in order.
std::vector<std::string> TitlesIn(const std::string& body) {
    std::vector<std::string> titles;
    for (size_t at = body.find("&t["); at != std::string::npos; at = body.find("&t[", at + 1)) {
        const size_t start = body.find("]=", at) + 2;
        titles.push_back(body.substr(start, body.find('&', start) - start));
    }
    return titles;
}

// The service as the life sees it: what it recorded, and what it answered.
class CService {
  public:
    explicit CService(uint32_t seed) : m_random(seed) {}

    CScriptedAnswer Answer(const std::string& body) {
        CLockGuard hold(m_lock);
        const std::vector<std::string> titles = TitlesIn(body);
        int answer = m_mood;
        if (answer == kFlaky) {
            answer = Below(3) ? kOk : int(Below(kAnswers));
        } else if (body.empty() && Below(2)) {
            // A service that answers one way for a while often still takes handshakes.
            answer = kOk;
        }
        bool refusedPlay = false;
        for (const std::string& title : titles) {
            refusedPlay = refusedPlay || m_refusedPlays.count(title) > 0;
        }
        if (answer == kOk && refusedPlay) {
            answer = kFailed;
        }
        CScriptedAnswer reply;
        switch (answer) {
            case kOk:
                reply.body = body.empty() ? "UPTODATE\nchallenge" + std::to_string(++m_sessions) +
                                                "\nhttp://post.example.org/protocol_1.1\n"
                                          : "OK\n";
                reply.body += "INTERVAL " + std::to_string(Below(3) ? 0 : 1 + Below(30)) + "\n";
                Record(titles, false);
                break;
            case kFailed:
                reply.body = refusedPlay ? "FAILED Submitted track has timestamp in the future\n"
                                         : "FAILED Try again later\n";
                if (titles.size() == 1) {
                    m_refusedAlone[titles[0]].push_back(Clock().Now());
                }
                break;
            case kBadSession:
                reply.body = "BADSESSION\n";
                break;
            case kBadAuth:
                reply.body = "BADAUTH\n";
                break;
            case kServerError:
                reply.status = Below(3) == 0 ? 401 : Below(2) ? 500 : 503;
                break;
            case kGarbage:
                // Lower case only, so never a word of the protocol.
                for (uint32_t n = 1 + Below(80); n > 0; --n) {
                    reply.body += "abcdefghijklmnopqrstuvwxyz0123456789 \n"[Below(38)];
                }
                RecordIfLost(titles);
                break;
            case kEmpty:
                RecordIfLost(titles);
                break;
            case kHang:
                reply.hangs = true;
                RecordIfLost(titles);
                break;
            default:
                reply.sendFails = true;
                break;
        }
        return reply;
    }

    void SetMood(int mood) {
        CLockGuard hold(m_lock);
        m_mood = mood;
    }
    void RefusePlay(const std::string& title) {
        CLockGuard hold(m_lock);
        m_refusedPlays.insert(title);
    }
    // The service mends: it takes every play again.
    void Recover() {
        CLockGuard hold(m_lock);
        m_mood = kOk;
        m_refusedPlays.clear();
    }
    std::map<std::string, int> Records() {
        CLockGuard hold(m_lock);
        return m_records;
    }
    std::map<std::string, int> LostAnswers() {
        CLockGuard hold(m_lock);
        return m_lostAnswers;
    }
    std::map<std::string, std::vector<std::time_t>> RefusedAlone() {
        CLockGuard hold(m_lock);
        return m_refusedAlone;
    }

  private:
    uint32_t Below(uint32_t n) { return m_random() % n; }
    void Record(const std::vector<std::string>& titles, bool answerLost) {
        for (const std::string& title : titles) {
            ++m_records[title];
            m_lostAnswers[title] += answerLost ? 1 : 0;
        }
    }
    // A service whose answer is lost may have recorded the plays or not.
    void RecordIfLost(const std::vector<std::string>& titles) {
        if (!titles.empty() && Below(2)) {
            Record(titles, true);
        }
    }

    CLock m_lock;
    std::mt19937 m_random;
    int m_mood = kOk;
    int m_sessions = 0;
    std::set<std::string> m_refusedPlays;
    std::map<std::string, int> m_records;
    // Recordings whose answer never reached the engine: each allows one more copy.
    std::map<std::string, int> m_lostAnswers;
    std::map<std::string, std::vector<std::time_t>> m_refusedAlone;
};

// Which plays counted, in the model's own terms: a track of 30 seconds or more counts once it has
// played for half its length, in whole ten-second ticks, or four minutes (24 ticks), whichever
// comes first; one without a length counts after four minutes. Pausing and buffering hold the
// count; stopping after it began drops the track; a new track drops the old one. A play counts
// only while the plug-in is enabled when its count is reached.
struct CModel {
    bool enabled = true;
    bool watched = false;  // the engine watches the track the player holds
    bool done = false;
    int needed = 0, played = 0;
    int state = CFakePlayer::kStopped;
    std::string title;
    std::set<std::string> counted;
    std::string newestCounted;

    void Play(const std::string& name, int length) {
        title = name;
        watched = length >= 30 || length == 0;
        needed = length == 0 ? 24 : std::min(length / 20, 24);
        played = 0;
        done = false;
        state = CFakePlayer::kPlaying;
    }
    // One tick of ten seconds.
    void Tick() {
        if (!watched || done) {
            return;
        }
        if (state == CFakePlayer::kPlaying) {
            if (++played >= needed) {
                done = true;
                if (enabled) {
                    counted.insert(title);
                    newestCounted = title;
                }
            }
        } else if (state == CFakePlayer::kStopped && played > 0) {
            watched = false;
        }
    }
};

// Lines of a refused.txt: the title of each play set aside.
std::vector<std::string> SetAsideTitles(const std::string& path) {
    std::vector<std::string> titles;
    std::unique_ptr<IFile> file = FileSystem().Open(path, FileMode::Read);
    if (!file) {
        return titles;
    }
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = file->Read(chunk, sizeof(chunk))) > 0;) {
        text.append(chunk, got);
    }
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        const std::string line = text.substr(start, end - start);
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            titles.push_back(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
        }
    }
    return titles;
}

class CLife {
  public:
    explicit CLife(uint32_t seed) : m_service(seed ^ 0x5eed), m_playlist(seed ^ 0x9a7) {
        const std::string folder = WorkingDir(m_appData);
        m_system.m_localAppData = folder.substr(0, folder.size() - 1);
        m_dataDir = DataDir(m_appData);
        m_http.faults = &m_faults;
        m_registry.faults = &m_faults;
        m_credentials.faults = &m_faults;
        m_http.Respond([this](const std::string& body) { return m_service.Answer(body); });
        m_platform.http = &m_http;
        m_platform.connection = &m_connection;
        m_platform.questions = &m_questions;
        m_platform.registry = &m_registry;
        m_platform.credentials = &m_credentials;
        m_platform.module = &m_module;
        m_platform.system = &m_system;
    }
    ~CLife() {
        m_engine.reset();
        Debug().Close();
    }

    // Lives the steps, then lets the service recover; the first fault found, or empty.
    std::string Live(const std::vector<CStep>& steps) {
        Start();
        SaveFromDialog(true, true);
        for (size_t i = 0; i < steps.size() && m_failure.empty(); ++i) {
            m_step = int(i) + 1;
            Take(steps[i]);
            CheckNothingStuck();
            CheckRecords(false);
        }
        if (m_failure.empty()) {
            m_step = 0;
            Recover();
        }
        if (m_failure.empty()) {
            CheckEnd();
        }
        return m_failure;
    }

    int Counted() const { return int(m_model.counted.size()); }
    std::time_t Span() { return m_clock.Now() - m_started; }

  private:
    void Fail(const std::string& what) {
        if (m_failure.empty()) {
            m_failure = (m_step > 0 ? "at step " + std::to_string(m_step)
                                    : std::string("once the service recovered")) +
                        ": " + what;
        }
    }

    void Start() {
        m_engine.reset(new CFakePlayer(m_platform));
        m_engine->StartZimbling(WorkingDir(m_moduleDir) + "wmp_zimbler.dll", kModule);
        Settle();
    }
    // Waits until every request has handled its answer, but those that hang: the life then goes
    // on one step at a time, whatever the threads' timing.
    void Settle() {
        CEvent pause;
        for (int waited = 0; waited < 30000; ++waited) {
            if (CZimblerProbe::RunningRequests(*m_engine) <= m_http.HangingSends()) {
                return;
            }
            pause.Wait(1);
        }
        Fail("a request did not end within 30 s");
    }
    void PlayTrack(int length) {
        const std::string title = "T" + std::to_string(++m_tracks);
        m_model.Play(title, length);
        m_engine->Play(("C:\\Music\\" + title + ".mp3").c_str(), "Artist", title.c_str(), "Album",
                       length);
        m_length = length;
        m_elapsed = 0;
    }
    void Tick() {
        m_clock.Advance(kTickMs);
        m_model.Tick();
        m_engine->TimerCallback();
        Settle();
        // At its end a track makes way for the next of the playlist (one without a length in its
        // tags lasts five minutes).
        if (m_model.state == CFakePlayer::kPlaying && m_tracks > 0 &&
            ++m_elapsed * 10 >= (m_length ? m_length : 300)) {
            PlayTrack(TrackLength(m_playlist));
        }
    }
    void SetPlayer(int state) {
        m_model.state = state;
        m_engine->m_state = state;
    }
    // The configuration dialog's Save: the account, the password typed again or not, and the
    // plug-in enabled or not.
    void SaveFromDialog(bool newPassword, bool enabled) {
        EditSettings(*m_engine, [](ZimblerSettings& s) {
            s.username = kUser;
            s.password = kPasswordDigest;
        });
        if (newPassword) {
            m_engine->ResetHandshake();
        }
        if (enabled != m_engine->IsEnabled()) {
            if (enabled) {
                m_engine->Enable();
            } else {
                m_engine->Disable();
            }
        }
        m_model.enabled = enabled;
        m_engine->SaveSettings();
        Settle();
    }
    // The engine goes; the player holds no track for the next one.
    void Restart(bool crash) {
        if (crash) {
            // From here on nothing reaches the disk, the registry or the service.
            m_faults.Arm("", 1, CFaults::Mode::FromThenOn);
        } else {
            // As the player releases the plug-in.
            m_engine->StopZimbling();
            m_engine->StopTimeUpdater();
            m_engine->AbortRequests();
        }
        m_engine.reset();
        m_faults.Arm("", 0);
        m_model.state = CFakePlayer::kStopped;
        m_model.watched = false;
        Start();
    }
    // Every play counted so far is at the service, in the cache file or in refused.txt, but
    // those a crash took before they reached the disk (counted since `countedBefore`).
    void CheckKept(const std::set<std::string>& countedBefore,
                   const std::map<std::string, int>& recordsBefore) {
        CCacheManager onDisk;
        onDisk.Load(m_dataDir, "");
        std::set<std::string> kept;
        for (const CSubmission& record : onDisk.Entries()) {
            kept.insert(record.GetTitle());
        }
        for (const std::string& title : SetAsideTitles(m_dataDir + "refused.txt")) {
            kept.insert(title);
        }
        const std::map<std::string, int> records = m_service.Records();
        for (auto it = m_model.counted.begin(); it != m_model.counted.end();) {
            const std::string& title = *it;
            const auto recorded = records.find(title);
            const int copies = recorded == records.end() ? 0 : recorded->second;
            const auto before = recordsBefore.find(title);
            const int copiesBefore = before == recordsBefore.end() ? 0 : before->second;
            // The service took it in the step that crashed, and it is still on disk: the OK came
            // before the crash and its removal did not, so it goes once more.
            if (copies > copiesBefore && kept.count(title)) {
                ++m_crashDoubles[title];
            }
            if (copies == 0 && !kept.count(title)) {
                if (countedBefore.count(title)) {
                    Fail(title + " is neither at the service nor kept on disk");
                    return;
                }
                // Counted in the step that crashed, and never on disk: it died with the process.
                it = m_model.counted.erase(it);
                continue;
            }
            ++it;
        }
    }

    void Take(const CStep& step) {
        switch (step.kind) {
            case Step::Play:
                PlayTrack(step.value);
                break;
            case Step::Ticks:
                for (int i = 0; i < step.value && m_failure.empty(); ++i) {
                    Tick();
                }
                break;
            case Step::Pause:
                SetPlayer(CFakePlayer::kPaused);
                break;
            case Step::Resume:
                SetPlayer(CFakePlayer::kPlaying);
                break;
            case Step::Buffer:
                SetPlayer(CFakePlayer::kBuffering);
                break;
            case Step::Stop:
                SetPlayer(CFakePlayer::kStopped);
                break;
            case Step::Service:
                m_service.SetMood(step.value);
                break;
            case Step::Refuse:
                if (!m_model.newestCounted.empty()) {
                    m_service.RefusePlay(m_model.newestCounted);
                }
                break;
            case Step::Connection:
                m_connection.connected = step.value;
                m_connection.flags = step.value ? 0x02 : 0;
                break;
            case Step::Save:
                SaveFromDialog(step.value != 0, m_model.enabled);
                break;
            case Step::Enable:
                SaveFromDialog(false, true);
                break;
            case Step::Disable:
                SaveFromDialog(false, false);
                break;
            case Step::Release: {
                const std::set<std::string> counted = m_model.counted;
                Restart(false);
                CheckKept(counted, m_service.Records());
                break;
            }
            case Step::Crash: {
                const std::set<std::string> counted = m_model.counted;
                const std::map<std::string, int> records = m_service.Records();
                // The process dies at a call of the disk, the registry or the network within
                // the next ticks, or at their end.
                m_faults.Arm("", m_faults.Calls("") + 1 + int(m_clock.Now() % 60),
                             CFaults::Mode::FromThenOn);
                for (int i = 0; i < step.value && m_failure.empty(); ++i) {
                    Tick();
                }
                Restart(true);
                CheckKept(counted, records);
                break;
            }
            case Step::Night:
                m_clock.Advance(uint32_t(step.value) * 3600 * 1000);
                Tick();
                break;
            case Step::SendAgain:
                if (m_engine->SendRefusedPlaysAgain() < 0) {
                    Fail("the refused plays could not be sent again");
                }
                break;
        }
    }

    // A single play is held apart from the cached ones only while its request runs: one held
    // longer would not be sent again before the next start.
    void CheckNothingStuck() {
        CCacheManager& cache = CZimblerProbe::Cache(*m_engine);
        if (CZimblerProbe::RunningRequests(*m_engine) == 0 &&
            int(cache.Entries().size()) != cache.GetCount()) {
            Fail("a play is held as sent while no request runs");
        }
    }
    // The service mends, the connection comes back, the listener enables the plug-in and sends
    // the refused plays again: the cache drains.
    void Recover() {
        m_service.Recover();
        m_connection.connected = 1;
        m_connection.flags = 0x02;
        SetPlayer(CFakePlayer::kStopped);
        CheckSetAside();
        SaveFromDialog(true, true);
        if (m_engine->SendRefusedPlaysAgain() < 0) {
            Fail("the refused plays could not be sent again");
        }
        // Half a minute a tick: the longest wait after refusals is an hour.
        for (int i = 0; i < 1000 && m_failure.empty(); ++i) {
            if (m_engine->ExportUnsentPlays(m_appData.File("unsent.txt")) == 0 &&
                !CZimblerProbe::RunningRequests(*m_engine)) {
                return;
            }
            m_clock.Advance(20000);
            Tick();
            CheckRecords(false);
        }
        Fail("the cache did not drain within eight hours after the service recovered");
    }
    // A play is set aside only when the service refused it alone three times or more over an
    // hour or more (the engine also needs other plays taken in between; not checked here).
    void CheckSetAside() {
        const auto refusedAlone = m_service.RefusedAlone();
        for (const std::string& title : SetAsideTitles(m_dataDir + "refused.txt")) {
            const auto found = refusedAlone.find(title);
            if (found == refusedAlone.end() || found->second.size() < 3 ||
                found->second.back() - found->second.front() < 3600) {
                Fail(title + " was set aside without being refused alone three times over an hour");
            }
        }
    }
    // No play reaches the service that did not count, or more often than it may: once, and once
    // more for each of its answers that was lost or each crash between its OK and its removal.
    // At the end every counted play must be there.
    void CheckRecords(bool end) {
        const std::map<std::string, int> records = m_service.Records();
        const std::map<std::string, int> lost = m_service.LostAnswers();
        for (const auto& record : records) {
            const std::string& title = record.first;
            if (!m_model.counted.count(title)) {
                Fail(title + " did not count, yet reached the service");
                return;
            }
            const int allowed = 1 + (lost.count(title) ? lost.at(title) : 0) +
                                (m_crashDoubles.count(title) ? m_crashDoubles.at(title) : 0);
            if (record.second > allowed) {
                Fail(title + " reached the service " + std::to_string(record.second) +
                     " times (at most " + std::to_string(allowed) + ")");
                return;
            }
        }
        for (const std::string& title : m_model.counted) {
            if (end && !records.count(title)) {
                Fail(title + " counted and never reached the service");
                return;
            }
        }
    }
    void CheckEnd() {
        CheckRecords(true);
        CCacheManager onDisk;
        onDisk.Load(m_dataDir, "");
        if (!onDisk.Entries().empty() || !SetAsideTitles(m_dataDir + "refused.txt").empty()) {
            Fail("plays are left in the cache file or refused.txt");
        }
    }

    CTempDir m_moduleDir, m_appData;
    std::string m_dataDir;
    CLifeClock m_clock;
    CScopedClock m_scopedClock{m_clock};
    std::time_t m_started = m_clock.Now();
    CFaults m_faults;
    CFaultyFileSystem m_files{m_faults, false};
    CScopedFileSystem m_scopedFiles{m_files};
    CService m_service;
    CFakeHttpClient m_http;
    CFakeConnectionSystem m_connection;
    CFakeQuestions m_questions;
    CFakeRegistry m_registry;
    CFakeCredentials m_credentials;
    CFixtureModule m_module;
    CFakeSystemFacts m_system;
    CPlatform m_platform;
    std::unique_ptr<CFakePlayer> m_engine;
    CModel m_model;
    int m_tracks = 0;
    // The track playing: its length and the ticks it has played.
    int m_length = 0, m_elapsed = 0;
    std::mt19937 m_playlist;
    int m_step = 0;
    std::map<std::string, int> m_crashDoubles;
    std::string m_failure;
};

std::string LiveSteps(uint32_t seed, int steps) {
    CLife life(seed);
    return life.Live(Steps(seed, steps));
}

}  // namespace

int main(int argc, char** argv) {
    using Timer = std::chrono::steady_clock;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
    const uint32_t firstSeed =
        argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : uint32_t(std::time(nullptr));
    const int stepsPerLife = argc > 3 ? std::atoi(argv[3]) : kStepsPerLife;
    const Timer::time_point started = Timer::now();
    long steps = 0, counted = 0;
    std::time_t span = 0;
    uint32_t seed = firstSeed;
    for (;; ++seed) {
        std::string failure;
        {
            CLife life(seed);
            failure = life.Live(Steps(seed, stepsPerLife));
            counted += life.Counted();
            span += life.Span();
        }
        steps += stepsPerLife;
        if (!failure.empty()) {
            std::printf("soak: seed %u FAILED %s\n", seed, failure.c_str());
            // The shortest prefix that still fails, by halving (a prefix is the same life cut
            // short).
            int passing = 0, failing = stepsPerLife;
            while (failing - passing > 1) {
                const int middle = (passing + failing) / 2;
                (LiveSteps(seed, middle).empty() ? passing : failing) = middle;
            }
            std::printf(
                "soak: the shortest failing prefix is %d steps (replay: soak 0 %u %d): %s\n",
                failing, seed, failing, LiveSteps(seed, failing).c_str());
            const std::vector<CStep> prefix = Steps(seed, failing);
            for (size_t i = 0; i < prefix.size(); ++i) {
                std::printf("  %3zu  %s\n", i + 1, prefix[i].Text().c_str());
            }
            return 1;
        }
        const double elapsed = std::chrono::duration<double>(Timer::now() - started).count();
        if (elapsed >= seconds) {
            std::printf(
                "soak: %u lives (seeds %u to %u), %ld steps, %ld plays counted, %.1f days "
                "of listening in %.1f s: %.0f steps per second; no fault\n",
                seed - firstSeed + 1, firstSeed, seed, steps, counted, span / 86400.0, elapsed,
                steps / elapsed);
            return 0;
        }
    }
}
