// What a crash-safe cache rewrite and a flushed log line cost on a real disk.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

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
BENCHMARK(AddToCacheOf)->Arg(0)->Arg(49)->Arg(999)->Unit(benchmark::kMillisecond);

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
