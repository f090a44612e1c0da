/* Why emulated 32-bit Wine dies when two threads run at once. Under Wine the %gs register holds
   the selector of the C library's per-thread block (its first word points to itself), and Wine
   reloads %gs on every system call. A real kernel keeps that descriptor per thread; qemu-i386
   7.2 keeps one descriptor table for the whole process, so each new thread's block replaces the
   others'. This program reads its block, starts a thread, reloads %gs and reads it again:
       main thread block before 3ffb8080, worker's 0129fb40, main's after reloading %gs 0129fb40:
       THE WORKER'S
   was seen under the emulator (on a real processor: "own", exit 0). Threads that share one
   block share errno, the heap's per-thread caches and the stack guard: heap corruption, "stack
   smashing detected", segmentation faults. Built by the win32 preset; run by hand with
       tests/support/wine-run <prefix> 32 build/win32/tests/tls-segment.exe */
#include <process.h>
#include <stdio.h>
#include <windows.h>

static unsigned ReadBlock(void) {
    unsigned block;
    __asm__ volatile("movl %%gs:0, %0" : "=r"(block));
    return block;
}

static void ReloadGs(void) {
    __asm__ volatile("movw %%gs, %%ax\n\tmovw %%ax, %%gs" ::: "ax");
}

static volatile unsigned workerBlock;
static HANDLE started, finish;

static unsigned __stdcall Worker(void* unused) {
    (void)unused;
    workerBlock = ReadBlock();
    SetEvent(started);
    WaitForSingleObject(finish, INFINITE);
    return 0;
}

int main(void) {
    started = CreateEventA(NULL, TRUE, FALSE, NULL);
    finish = CreateEventA(NULL, TRUE, FALSE, NULL);
    const unsigned before = ReadBlock();
    HANDLE thread = (HANDLE)_beginthreadex(NULL, 0, Worker, NULL, 0, NULL);
    WaitForSingleObject(started, INFINITE);
    ReloadGs();
    const unsigned after = ReadBlock();
    printf("main thread block before %08x, worker's %08x, main's after reloading %%gs %08x: %s\n",
           before, workerBlock, after,
           after == before        ? "own"
           : after == workerBlock ? "THE WORKER'S"
                                  : "another");
    fflush(stdout);
    SetEvent(finish);
    WaitForSingleObject(thread, INFINITE);
    return after == before ? 0 : 1;
}
