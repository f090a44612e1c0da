// What a crash-safe cache rewrite, a cache load and a flushed log line cost on a real disk, each
// beside its limit: the same bytes moved with the same system calls and nothing else.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cache/CacheManager.h"
#include "diagnostics/Debug.h"

namespace {

std::string ScratchDir(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / name;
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

// One AddSubmission with `range(0)` records already cached: a whole-file rewrite through a
// flushed temporary file that replaces the old one.
void AddToCacheOf(benchmark::State& state) {
    CCacheManager cache;
    cache.Load(ScratchDir("zimbler-bench-cache"), "");
    for (int i = 0; i < state.range(0); ++i) {
        cache.AddSubmission(Play(i));
    }
    for (auto _ : state) {
        cache.AddSubmission(Play(0));
        state.PauseTiming();
        cache.RemoveFirst(1);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (state.range(0) + 1) * sizeof(CSubmission));
}
BENCHMARK(AddToCacheOf)->Arg(0)->Arg(49)->Arg(999)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit of AddToCacheOf: the same bytes written to a temporary file in one call, flushed,
// put in the cache file's place and the folder flushed, as the file seam does on POSIX.
void RawReplaceOf(benchmark::State& state) {
    const std::string dir = ScratchDir("zimbler-bench-raw");
    const std::string temporary = dir + "harkvale.99.cache.tmp", target = dir + "harkvale.99.cache";
    const std::vector<char> bytes((state.range(0) + 1) * sizeof(CSubmission), 'x');
    for (auto _ : state) {
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
            fsync(fd) != 0 || close(fd) != 0 || rename(temporary.c_str(), target.c_str()) != 0) {
            state.SkipWithError("raw write failed");
            break;
        }
        const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        fsync(folder);
        close(folder);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(RawReplaceOf)->Arg(0)->Arg(49)->Arg(999)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string ThousandRecordFile() {
    const std::string dir = ScratchDir("zimbler-bench-load");
    std::string bytes;
    for (int i = 0; i < 1000; ++i) {
        const CSubmission record = Play(i);
        bytes.append(reinterpret_cast<const char*>(&record), sizeof(record));
    }
    const int fd = open((dir + "harkvale.99.cache").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    return written ? dir : std::string();
}

// A load of 1000 cached records (803,000 bytes) from the page cache, as at every start-up.
void LoadThousand(benchmark::State& state) {
    const std::string dir = ThousandRecordFile();
    for (auto _ : state) {
        CCacheManager cache;
        cache.Load(dir, "");
        if (cache.GetCount() != 1000) {
            state.SkipWithError("the cache did not load 1000 records");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * 1000 * int64_t(sizeof(CSubmission)));
}
BENCHMARK(LoadThousand)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The limit of LoadThousand: the file opened and its 803,000 bytes read in one call into memory
// of their own, as a load must give the records a place to live.
void RawReadThousand(benchmark::State& state) {
    const std::string path = ThousandRecordFile() + "harkvale.99.cache";
    const std::size_t size = 1000 * sizeof(CSubmission);
    for (auto _ : state) {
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
    state.SetBytesProcessed(state.iterations() * int64_t(size));
}
BENCHMARK(RawReadThousand)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One debug log line that passes the threshold: formatted, written and flushed to disk.
void LogLine(benchmark::State& state) {
    std::string dir = ScratchDir("zimbler-bench-log");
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
