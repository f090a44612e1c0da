// What the engine costs while the player plays: one tick with a track playing, and an hour of
// listening (360 ticks, 15 plays and their submissions answered, 3 cache batches), with the
// scripted service, a LAN connection and the manual clock of the tests, on a real disk at the
// default log level. The disk flushes are timed on their own. The heap is read after start,
// after each of two hours and with 1000 plays cached.
//   HourOfListening               prints "name value unit" lines for ./dev bench
//   HourOfListening --tick|--hour runs that part once between callgrind's instrumentation marks
#include <malloc.h>
#include <time.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "cache/CacheManager.h"
#include "core/FileSystem.h"
#include "core/HttpClient.h"
#include "diagnostics/Debug.h"
#include "support/FakeConnectionSystem.h"
#include "support/FakePlayer.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "support/ZimblerProbe.h"

namespace {

const int kTicksPerHour = 360;
const int kTicksPerPlay = 24;   // a play every four minutes: 15 in the hour
const int kTicksMeasured = 10;  // a 240 s play reaches its goal at 12 ticks: restarted before

int64_t Nanoseconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Bytes the C heap holds for the program (small blocks and mapped large ones).
int64_t HeapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return int64_t(info.uordblks + info.hblkhd);
}

// The platform's file system, with the time spent flushing and replacing (which flushes the
// folder) kept apart: that is the disk's share.
class CTimedFileSystem : public IFileSystem {
  public:
    std::atomic<int64_t> flushes{0}, flushWallNs{0}, flushCpuNs{0};

    std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) override {
        std::unique_ptr<IFile> file = m_real.Open(path, mode);
        return file ? std::unique_ptr<IFile>(new CTimedFile(*this, std::move(file))) : nullptr;
    }
    bool Replace(const std::string& source, const std::string& target) override {
        CTimed timed(*this);
        return m_real.Replace(source, target);
    }
    bool Move(const std::string& source, const std::string& target) override {
        return m_real.Move(source, target);
    }
    bool Delete(const std::string& path) override { return m_real.Delete(path); }
    bool CreateFolder(const std::string& path) override { return m_real.CreateFolder(path); }
    bool Exists(const std::string& path) override { return m_real.Exists(path); }
    int64_t Size(const std::string& path) override { return m_real.Size(path); }

  private:
    class CTimed {
      public:
        explicit CTimed(CTimedFileSystem& owner)
            : m_owner(owner),
              m_wall(Nanoseconds(CLOCK_MONOTONIC)),
              m_cpu(Nanoseconds(CLOCK_THREAD_CPUTIME_ID)) {}
        ~CTimed() {
            ++m_owner.flushes;
            m_owner.flushWallNs += Nanoseconds(CLOCK_MONOTONIC) - m_wall;
            m_owner.flushCpuNs += Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - m_cpu;
        }

      private:
        CTimedFileSystem& m_owner;
        int64_t m_wall, m_cpu;
    };
    class CTimedFile : public IFile {
      public:
        CTimedFile(CTimedFileSystem& owner, std::unique_ptr<IFile> file)
            : m_owner(owner), m_file(std::move(file)) {}
        std::size_t Read(void* buffer, std::size_t size) override {
            return m_file->Read(buffer, size);
        }
        bool Write(const void* data, std::size_t size) override {
            return m_file->Write(data, size);
        }
        bool Flush() override {
            CTimed timed(m_owner);
            return m_file->Flush();
        }
        bool SeekToEnd() override { return m_file->SeekToEnd(); }

      private:
        CTimedFileSystem& m_owner;
        std::unique_ptr<IFile> m_file;
    };

    IFileSystem& m_real = PlatformFileSystem();
};

// The service of the hour: the handshake accepted; every fifth single submission refused (so
// it is cached), and the batch that carries it accepted. Unlike the tests' scripted client it
// keeps nothing per request once its handles are closed, so the heap shows the engine's own.
class CAnsweringHttpClient : public IHttpClient {
  public:
    HttpHandle Open(const std::string&, const std::string&) override { return NewHandle(); }
    HttpHandle Connect(HttpHandle, const std::string&, int) override { return NewHandle(); }
    HttpHandle OpenRequest(HttpHandle, const std::string& verb, const std::string&,
                           uint32_t) override {
        const HttpHandle handle = NewHandle();
        CLockGuard hold(m_lock);
        m_bodies[handle] = verb == "GET" ? kHandshakeAnswer : NextPostAnswer();
        return handle;
    }
    bool SendRequest(HttpHandle, const std::string&, const std::string&) override {
        ++requests;
        return true;
    }
    bool QueryStatusCode(HttpHandle, int& status) override {
        status = 200;
        return true;
    }
    bool SetProxyUserName(HttpHandle, const std::string&) override { return true; }
    bool SetProxyPassword(HttpHandle, const std::string&) override { return true; }
    bool ReadFile(HttpHandle request, char* buffer, uint32_t size, uint32_t& read) override {
        CLockGuard hold(m_lock);
        std::string& body = m_bodies[request];
        read = uint32_t(std::min<std::size_t>(size, body.size()));
        std::memcpy(buffer, body.data(), read);
        body.erase(0, read);
        return true;
    }
    void CloseHandle(HttpHandle handle) override {
        CLockGuard hold(m_lock);
        m_bodies.erase(handle);
    }
    std::string LastResponseInfo() override { return ""; }
    uint32_t LastErrorCode() override { return 0; }
    std::string ErrorText(uint32_t) override { return ""; }

    std::atomic<int> requests{0};

  private:
    static constexpr const char* kHandshakeAnswer =
        "UPTODATE\n0123456789abcdef0123456789abcdef\nhttp://post.example.org/protocol_1.1\n"
        "INTERVAL 1\n";
    // Posts come in the order: four plays, a refused play, its batch; again and again.
    std::string NextPostAnswer() {
        const int post = m_posts++ % 6;
        return post == 4 ? "FAILED try later\n" : "OK\nINTERVAL 1\n";
    }
    HttpHandle NewHandle() { return reinterpret_cast<HttpHandle>(uintptr_t(++m_nextHandle)); }

    CLock m_lock;
    std::atomic<uintptr_t> m_nextHandle{0x1000};
    std::map<HttpHandle, std::string> m_bodies;
    int m_posts = 0;
};

// The player plugged into a working directory on disk, logging as it does by default.
struct CListening {
    CManualClock clock;
    CScopedClock scopedClock{clock};
    CAnsweringHttpClient http;
    CFakeConnectionSystem connection;
    CTempDir dir;
    CFakePlayer player{Platform()};
    int plays = 0;

    CListening() {
        Debug().Open(dir.File("Harkvale.log.txt"));
        Debug().m_threshold = 5;
        CZimblerProbe::SetFolders(player, WorkingDir(dir), "");
        ZimblerSettings settings = player.GetSettings();
        settings.username = "joe";
        settings.password = "5f4dcc3b5aa765d61d8327deb882cf99";
        player.SetSettings(settings);
        CZimblerProbe::Cache(player).Load(WorkingDir(dir), "");
        // The first tick shakes hands.
        Tick();
    }
    ~CListening() {
        Debug().Close();
        if (getenv("HOUR_LOG")) {
            std::fputs(CTempDir::ReadAll(dir.File("Harkvale.log.txt")).c_str(), stderr);
        }
    }
    CPlatform Platform() {
        CPlatform platform;
        platform.http = &http;
        platform.connection = &connection;
        return platform;
    }

    void Play(int duration) {
        ++plays;
        const std::string artist = "Artist " + std::to_string(plays);
        player.Play("C:\\Music\\Album\\song.mp3", artist.c_str(), "Title", "Album", duration);
    }
    void Tick() {
        clock.Advance(10000);
        player.TimerCallback();
        CEvent pause;
        while (player.RequestsRunning()) {
            pause.Wait(1);
        }
    }
    void Hour() {
        for (int tick = 0; tick < kTicksPerHour; ++tick) {
            if (tick % kTicksPerPlay == 0) {
                Play(240);
            }
            Tick();
        }
    }
    // Ticks with a track playing and nothing else to do: no goal reached, nothing to send.
    void IdleTicks(int count) {
        for (int done = 0; done < count; done += kTicksMeasured) {
            Play(240);
            for (int i = 0; i < kTicksMeasured; ++i) {
                player.TimerCallback();
            }
        }
    }
};

void Print(const char* name, double value, const char* unit) {
    std::printf("%s %.6g %s\n", name, value, unit);
}

int Measure() {
    const int64_t emptyHeap = HeapBytes();
    CTimedFileSystem disk;
    SetFileSystem(&disk);
    {
        std::unique_ptr<CListening> listening(new CListening);
        Print("heap_after_start", double(HeapBytes() - emptyHeap), "bytes");

        // The tick: after a warm-up, the best of several rounds (the machine is shared).
        listening->IdleTicks(200);
        const int rounds = 9, ticks = 2000;
        double best = 1e30;
        for (int round = 0; round < rounds; ++round) {
            // Play() is outside the timed ticks: time only TimerCallback.
            int64_t spent = 0;
            for (int done = 0; done < ticks; done += kTicksMeasured) {
                listening->Play(240);
                Debug().Flush();  // the play's log line: the idle ticks have nothing to flush
                const int64_t start = Nanoseconds(CLOCK_MONOTONIC);
                for (int i = 0; i < kTicksMeasured; ++i) {
                    listening->player.TimerCallback();
                }
                spent += Nanoseconds(CLOCK_MONOTONIC) - start;
            }
            best = std::min(best, double(spent) / ticks);
        }
        Print("tick_playing", best, "ns");

        // Two hours on a fresh engine: the second shows whether anything grows per play.
        listening.reset();  // one engine, clock and log at a time
        listening.reset(new CListening);
        const int64_t flushes = disk.flushes, flushWall = disk.flushWallNs,
                      flushCpu = disk.flushCpuNs;
        const int64_t cpu = Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
        const int64_t wall = Nanoseconds(CLOCK_MONOTONIC);
        listening->Hour();
        const int64_t hourCpu = Nanoseconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
        const int64_t hourWall = Nanoseconds(CLOCK_MONOTONIC) - wall;
        Print("hour_cpu_apart_from_flushes", double(hourCpu - (disk.flushCpuNs - flushCpu)), "ns");
        Print("hour_flushes", double(disk.flushes - flushes), "count");
        Print("hour_flush_wall", double(disk.flushWallNs - flushWall), "ns");
        Print("hour_wall", double(hourWall), "ns");
        Print("hour_requests", double(listening->http.requests), "count");
        Print("hour_cached_after", double(CZimblerProbe::Cache(listening->player).GetCount()),
              "count");
        const int64_t afterFirstHour = HeapBytes();
        Print("heap_after_hour", double(afterFirstHour - emptyHeap), "bytes");
        listening->Hour();
        Print("heap_growth_second_hour", double(HeapBytes() - afterFirstHour), "bytes");
        listening.reset();

        // 1000 plays cached, as a start-up finds them.
        std::string bytes;
        CSubmission record;
        for (int i = 0; i < 1000; ++i) {
            record.Set("Artist " + std::to_string(i), "Title", "Album", "215",
                       "C:\\Music\\song.mp3", "");
            record.SetPlayedNow();
            bytes.append(reinterpret_cast<const char*>(&record), sizeof(record));
        }
        CTempDir cacheDir;
        CTempDir::WriteAll(cacheDir.File("harkvale.99.cache"), bytes);
        bytes = std::string();
        listening.reset(new CListening);  // the last one went above
        CZimblerProbe::Cache(listening->player).Load(WorkingDir(cacheDir), "");
        Print("heap_with_1000_cached", double(HeapBytes() - emptyHeap), "bytes");
        Print("cached_loaded", double(CZimblerProbe::Cache(listening->player).GetCount()), "count");
    }
    SetFileSystem(nullptr);
    return 0;
}

// One part between callgrind's marks (run with --instr-atstart=no); every thread is counted.
int Instructions(const std::string& part) {
    CListening listening;
    if (part == "--tick") {
        listening.IdleTicks(40);
        listening.Play(240);
        Debug().Flush();
        CALLGRIND_START_INSTRUMENTATION;
        for (int i = 0; i < kTicksMeasured; ++i) {
            listening.player.TimerCallback();
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        std::printf("ticks %d\n", kTicksMeasured);
    } else {
        CALLGRIND_START_INSTRUMENTATION;
        listening.Hour();
        CALLGRIND_STOP_INSTRUMENTATION;
        std::printf("requests %d\n", int(listening.http.requests));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return argc > 1 ? Instructions(argv[1]) : Measure();
}
