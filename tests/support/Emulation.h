// Test cases that run two threads at once are left out where 32-bit x86 is emulated: there the
// emulator (qemu-i386 7.2) keeps one descriptor table for all the threads of a process, so each
// new thread's C library block replaces the others' the next time they reload their segment
// register, which 32-bit Wine does on every system call. Threads that run at once then share one
// block (errno, heap caches, the stack guard) and the process dies: "uncaught target signal 11",
// "stack smashing detected". tests/support/emulator/ holds the smallest programs that show it.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <doctest/doctest.h>

// wine-run sets ZIMBLER_I386_EMULATED for 32-bit programs run by the emulator.
inline bool I386Emulated() {
    return std::getenv("ZIMBLER_I386_EMULATED") != nullptr;
}

// TEST_CASE("..." * ThreadsAtOnce()): skipped under the emulator, and the runner says so.
inline doctest::skip ThreadsAtOnce() {
    return doctest::skip(I386Emulated());
}

// The line a test runner prints first under the emulator.
inline void SayWhatEmulationLeavesOut() {
    if (I386Emulated()) {
        std::printf(
            "32-bit x86 is emulated here (qemu-i386): the test cases that run two threads "
            "at once are skipped, as the emulator cannot run them (tests/support/"
            "Emulation.h says why)\n");
        std::fflush(stdout);
    }
}

// A doctest main that says so first.
#define ZIMBLER_DOCTEST_MAIN_SAYING_WHAT_EMULATION_LEAVES_OUT \
    int main(int argc, char** argv) {                         \
        SayWhatEmulationLeavesOut();                          \
        doctest::Context context(argc, argv);                 \
        return context.run();                                 \
    }
