// A process killed in the middle of cache saves leaves a file holding the list as it was before
// or after the change in progress (native only: it forks and kills a child).
#ifndef _WIN32

#include <doctest/doctest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cache/CacheManager.h"
#include "support/TempDir.h"

namespace {

using State = std::pair<int, int>;  // number of the oldest record, number of records

CSubmission Numbered(int number) {
    CSubmission record;
    record.Set("Artist", "Track " + std::to_string(number), "Album", "240", "C:\\a.mp3", "");
    record.SetPlayedNow();
    return record;
}

// The child grows the list to twelve records, then alternates removing the oldest and adding.
State Next(State state) {
    return state.second < 12 ? State{state.first, state.second + 1}
                             : State{state.first + 1, state.second - 1};
}

[[noreturn]] void ChangeForever(const std::string& folder, State state, int report) {
    CCacheManager cache;
    cache.Load(folder, "");
    for (;;) {
        const State next = Next(state);
        if (next.second > state.second) {
            cache.AddSubmission(Numbered(state.first + state.second));
        } else {
            cache.RemoveAt(0);
        }
        state = next;
        const int message[2] = {state.first, state.second};
        if (write(report, message, sizeof(message)) != sizeof(message)) {
            _exit(1);
        }
    }
}

// The state of the file, or {-1, -1} when it is not a whole list of consecutive records.
State Loaded(const std::string& folder) {
    CCacheManager cache;
    if (!cache.Load(folder, "")) {
        return {-1, -1};
    }
    const int count = cache.GetCount();
    if (count == 0) {
        return {0, 0};
    }
    const int first = std::stoi(cache.GetAt(0).GetTitle().substr(6));
    for (int i = 0; i < count; ++i) {
        if (cache.GetAt(i).GetTitle() != "Track " + std::to_string(first + i)) {
            return {-1, -1};
        }
    }
    return {first, count};
}

}  // namespace

TEST_CASE("a process killed during cache saves leaves the old or the new list") {
    CTempDir dir;
    std::mt19937 random(20040601);
    State state{0, 0};
    for (int round = 0; round < 25; ++round) {
        CAPTURE(round);
        int report[2];
        REQUIRE(pipe(report) == 0);
        const pid_t child = fork();
        REQUIRE(child >= 0);
        if (child == 0) {
            close(report[0]);
            ChangeForever(dir.Path(), state, report[1]);
        }
        close(report[1]);
        usleep(1000 + random() % 30000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        CHECK(WIFSIGNALED(status));

        // The last change the child finished; the one after it may or may not have landed.
        int message[2];
        while (read(report[0], message, sizeof(message)) == sizeof(message)) {
            state = {message[0], message[1]};
        }
        close(report[0]);
        const State loaded = Loaded(dir.Path());
        CHECK((loaded == state || loaded == Next(state)));
        state = loaded;
        if (state.first < 0) {
            break;
        }
    }
}

#endif
