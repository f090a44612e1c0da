// The owners of the Windows handles the adapters and their tests use.
#pragma once

#include <windows.h>

#include "win32/OwnedHandle.h"

namespace win32_handles {
inline void CloseKey(HKEY key) {
    RegCloseKey(key);
}
inline void CloseKernelHandle(HANDLE handle) {
    CloseHandle(handle);
}
inline void FreeLocal(void* memory) {
    LocalFree(memory);
}
}  // namespace win32_handles

using COwnedKey = COwnedHandle<HKEY, win32_handles::CloseKey>;
using COwnedKernelHandle = COwnedHandle<HANDLE, win32_handles::CloseKernelHandle>;
using COwnedLocal = COwnedHandle<void*, win32_handles::FreeLocal>;
