/* Each thread of a 32-bit process keeps its own C library block. Under Wine the %gs register holds
   the selector of that block (its first word points to itself), and 32-bit Wine reloads %gs on
   every system call. A real kernel keeps the descriptor per thread. Where the kernel cannot
   execute 32-bit programs an emulator runs them, and an emulator that keeps one descriptor table
   for the whole process (Debian 12's qemu-i386 7.2 does) hands every thread the block of the
   thread started last: threads then share errno, the heap's per-thread caches and the stack
   guard, and processes die with "uncaught target signal 11" or "stack smashing detected" in
   whatever test runs two threads at once. Under 7.2 this printed
       main thread block before 3ffb8080, worker's 0129fb40, main's after reloading %gs 0129fb40:
       THE WORKER'S
   ./dev installs qemu-i386 10, which keeps the descriptors per thread ("own", as on a real
   processor). This test reads its block, starts a thread, reloads %gs and reads it again. */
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
    if (after != before) {
        puts("each thread must keep its own block: the emulator running 32-bit x86 here is too "
             "old (./dev installs qemu-i386 10 from Debian's backports)");
        return 1;
    }
    return 0;
}
