// The threading seam: bounded joins, re-entrant locks and manual-reset events.
#include <doctest/doctest.h>

#include <atomic>

#include "core/Threading.h"

namespace {

// Exercises CThread, CEvent, CLock and LiveThreadCount through a Gate. The thread body blocks on
// the gate's event, so each test decides when the thread may finish and can check joins and counts
// both before and after. The ten-second wait bounds the body if the event is never set.
struct Gate {
    CEvent release;
    std::atomic<int> ran{0};
};

unsigned WaitForRelease(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    gate->release.Wait(10000);
    gate->ran = 1;
    return 0;
}

}  // namespace

TEST_CASE("a thread runs, a bounded join times out while it waits and succeeds after") {
    Gate gate;
    CThread thread;
    REQUIRE(thread.Start(WaitForRelease, &gate));
    CHECK(thread.IsRunning());
    // This short join must time out, because the body is still blocked on the unset event.
    CHECK_FALSE(thread.Join(50));
    gate.release.Set();
    CHECK(thread.Join(10000));
    CHECK(gate.ran == 1);
    CHECK_FALSE(thread.IsRunning());
}

TEST_CASE("the process-wide count of live threads covers a thread from its start to its end") {
    const int before = LiveThreadCount();
    Gate gate;
    CThread thread;
    REQUIRE(thread.Start(WaitForRelease, &gate));
    // The count already includes the new thread while it sits blocked on the gate.
    CHECK(LiveThreadCount() == before + 1);
    gate.release.Set();
    REQUIRE(thread.Join(10000));
    CHECK(LiveThreadCount() == before);
}

TEST_CASE("a thread that never started joins at once") {
    CThread thread;
    // Joining a thread that never started returns true, even with a zero timeout.
    CHECK(thread.Join(0));
    CHECK_FALSE(thread.IsRunning());
}

TEST_CASE("the event is manual-reset and the lock re-entrant") {
    CEvent event;
    CHECK_FALSE(event.Wait(10));
    event.Set();
    CHECK(event.Wait(0));
    CHECK(event.Wait(0));  // stays signalled until reset
    event.Reset();
    CHECK_FALSE(event.Wait(0));

    CLock lock;
    lock.Enter();
    lock.Enter();
    lock.Leave();
    lock.Leave();
}
