/* The smallest program that shows why emulated 32-bit x86 cannot run the test cases with two
   threads at once: two threads that only count. Built by the win32 preset; run by hand under
   qemu-i386 (binfmt_misc) with
       tests/support/wine-run <prefix> 32 build/win32/tests/two-threads.exe
   On a real processor it prints its line; under qemu-i386 7.2 the process dies with "qemu:
   uncaught target signal 11 (Segmentation fault)" after Wine's "segv_handler Got unexpected trap
   -1", or ends without a word. tls-segment.c shows the cause. */
#include <process.h>
#include <stdio.h>
#include <windows.h>

static unsigned __stdcall Count(void* unused) {
    (void)unused;
    for (volatile int i = 0; i < 20000000; ++i) {
    }
    return 0;
}

int main(void) {
    HANDLE threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = (HANDLE)_beginthreadex(NULL, 0, Count, NULL, 0, NULL);
    }
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    puts("two threads counted at once");
    return 0;
}
