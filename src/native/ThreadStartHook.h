// Native builds only: a test may refuse thread starts, as a system out of threads would.
#pragma once

// Asked before each CThread::Start; false makes the start fail. nullptr removes it.
using ThreadStartHook = bool (*)();
void SetThreadStartHook(ThreadStartHook hook);
