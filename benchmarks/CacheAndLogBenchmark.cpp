// What a crash-safe cache rewrite, a cache load and a log line cost on a real disk, the first two
// beside their limit: the same bytes moved with the same system calls and nothing else.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cache/CacheManager.h"
#include "diagnostics/Debug.h"

namespace {

// The scratch folders of this process (other checkouts may run the benchmarks at the same time),
// removed when it ends.
std::filesystem::path ScratchRoot() {
    static const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("zimbler-bench-" + std::to_string(getpid()));
    static const struct Remover {
        ~Remover() {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    } remover;
    return root;
}

std::string ScratchDir(const char* name) {
    const std::filesystem::path dir = ScratchRoot() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
}

CSubmission Play(int n) {
    CSubmission record;
    record.Set("Artist " + std::to_string(n), "Title", "Album", "215", "C:\\Music\\song.mp3", "");
    record.SetPlayedNow();
    return record;
}

int64_t Nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The limit of a cache rewrite: the same bytes written to a temporary file in one call, flushed,
// put in the cache file's place and the folder flushed, as the file seam does on POSIX.
bool RawReplace(const std::string& dir, const std::vector<char>& bytes) {
    const std::string temporary = dir + "harkvale.99.cache.tmp", target = dir + "harkvale.99.cache";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
        fsync(fd) != 0 || close(fd) != 0 || rename(temporary.c_str(), target.c_str()) != 0) {
        return false;
    }
    const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    fsync(folder);
    close(folder);
    return true;
}

// A folder holding a cache file of `count` records, written in one call.
std::string CacheFileOf(const char* name, int count) {
    const std::string dir = ScratchDir(name);
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        const CSubmission record = Play(i);
        bytes.append(reinterpret_cast<const char*>(&record), sizeof(record));
    }
    const int fd = open((dir + "harkvale.99.cache").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    return written ? dir : std::string();
}

// One AddSubmission with `range(0)` records already cached (a whole-file rewrite through a
// flushed temporary file that replaces the old one) and its limit, measured alternately so that
// both meet the same load on a shared disk. The counters are the medians, in nanoseconds.
void AddToCacheAgainstDisk(benchmark::State& state) {
    CCacheManager cache;
    cache.Load(CacheFileOf("cache", int(state.range(0))), "");
    if (cache.GetCount() != state.range(0)) {
        state.SkipWithError("the cache did not load its records");
        return;
    }
    const std::string rawDir = ScratchDir("raw");
    const std::vector<char> bytes((state.range(0) + 1) * sizeof(CSubmission), 'x');
    std::vector<double> figure, limit;
    for (auto _ : state) {
        int64_t start = Nanoseconds();
        cache.AddSubmission(Play(0));
        figure.push_back(double(Nanoseconds() - start));
        cache.RemoveAt(0);
        start = Nanoseconds();
        if (!RawReplace(rawDir, bytes)) {
            state.SkipWithError("raw write failed");
            break;
        }
        limit.push_back(double(Nanoseconds() - start));
    }
    state.counters["figure_ns"] = Median(figure);
    state.counters["limit_ns"] = Median(limit);
}
BENCHMARK(AddToCacheAgainstDisk)->Arg(0)->Arg(49)->Arg(999)->Unit(benchmark::kMillisecond);

// A load of 1000 cached records (803,000 bytes) from the page cache, as at every start-up, and
// its limit, alternately: the file opened and its bytes read in one call into memory of their
// own (a load must give the records a place to live). Medians in nanoseconds.
void LoadAgainstDisk(benchmark::State& state) {
    const std::string dir = CacheFileOf("load", 1000);
    const std::string path = dir + "harkvale.99.cache";
    const std::size_t size = 1000 * sizeof(CSubmission);
    std::vector<double> figure, limit;
    for (auto _ : state) {
        int64_t start = Nanoseconds();
        {
            CCacheManager cache;
            cache.Load(dir, "");
            if (cache.GetCount() != 1000) {
                state.SkipWithError("the cache did not load 1000 records");
                break;
            }
        }
        figure.push_back(double(Nanoseconds() - start));
        start = Nanoseconds();
        {
            std::unique_ptr<char[]> bytes(new char[size]);
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t got = fd < 0 ? -1 : read(fd, bytes.get(), size);
            close(fd);
            if (got != ssize_t(size)) {
                state.SkipWithError("raw read failed");
                break;
            }
            benchmark::DoNotOptimize(bytes.get());
        }
        limit.push_back(double(Nanoseconds() - start));
    }
    state.counters["figure_ns"] = Median(figure);
    state.counters["limit_ns"] = Median(limit);
}
BENCHMARK(LoadAgainstDisk)->Unit(benchmark::kMicrosecond);

// One debug log line that passes the threshold: formatted and written in one call. The disk flush
// is the tick's, on its own thread.
void LogLine(benchmark::State& state) {
    std::string dir = ScratchDir("log");
    Debug().Open(dir + "Harkvale.log.txt");
    Debug().m_threshold = 5;
    for (auto _ : state) {
        Debug().Log(5, "CZimbler::OnTrackPlay", "New song detected - %s - %s (%s)", "Artist",
                    "Title", "Album");
    }
    Debug().Close();
}
BENCHMARK(LogLine)->Unit(benchmark::kMicrosecond);

// A line below the threshold costs only the level test.
void DroppedLogLine(benchmark::State& state) {
    Debug().m_threshold = 5;
    for (auto _ : state) {
        Debug().Log(1, "CZimbler::InternetConnected", "dwType is %d", 18);
    }
}
BENCHMARK(DroppedLogLine);

}  // namespace

BENCHMARK_MAIN();
