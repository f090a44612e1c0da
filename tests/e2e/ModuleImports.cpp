// The test player host's hold on what the plug-in module calls outside itself.
#include "ModuleImports.h"

#include <cstring>

namespace {

using WaitFunction = DWORD(WINAPI*)(HANDLE, DWORD);

// The module's own WaitForSingleObject, as its import held it before; it stays null until
// PaceModuleSeconds replaces the import, and once set it marks that replacement as done.
WaitFunction g_wait = nullptr;
// Set by the host while module threads read it in PacedWait, so it is volatile.
volatile DWORD g_pacedMilliseconds = 1000;
volatile LONG g_pacedSeconds = 0;

DWORD WINAPI PacedWait(HANDLE handle, DWORD milliseconds) {
    // Only waits of exactly 1000 ms are shortened: with pace 50 such a wait lasts 50 ms, while a
    // 2000 ms or INFINITE wait passes through unchanged.
    if (milliseconds == 1000) {
        InterlockedIncrement(&g_pacedSeconds);
        milliseconds = g_pacedMilliseconds;
    }
    return g_wait(handle, milliseconds);
}

}  // namespace

void* ReplaceModuleImport(HMODULE module, const char* library, const char* function,
                          void* replacement) {
    if (!module) {
        return nullptr;
    }
    // The module handle is its load address, so each relative address in the headers plus base
    // gives a pointer.
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The descriptor table ends with an all-zero entry, found by its zero Name.
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name; ++entry) {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), library) != 0) {
            continue;
        }
        // OriginalFirstThunk lists the imported names and FirstThunk the addresses the loader
        // wrote; they are walked in step, so slot always matches name.
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; name->u1.AddressOfData; ++name, ++slot) {
            // An import by ordinal has no name to compare, so it is skipped.
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal) ||
                strcmp(reinterpret_cast<const char*>(
                           reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData)
                               ->Name),
                       function) != 0) {
                continue;
            }
            DWORD protection = 0;
            // The address table may be read-only after loading: it is made writable for this one
            // write, then its old protection is restored.
            if (!VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), PAGE_READWRITE,
                                &protection)) {
                return nullptr;
            }
            // The old target goes back to the caller, which calls through it.
            void* previous = reinterpret_cast<void*>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<uintptr_t>(replacement);
            VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), protection, &protection);
            return previous;
        }
    }
    return nullptr;
}

bool PaceModuleSeconds(HMODULE module, DWORD milliseconds) {
    // The length is stored before the early return, so a later call changes the pace without
    // replacing the import again.
    g_pacedMilliseconds = milliseconds;
    if (g_wait) {
        return true;
    }
    g_wait = reinterpret_cast<WaitFunction>(ReplaceModuleImport(
        module, "kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(&PacedWait)));
    return g_wait != nullptr;
}

long PacedSeconds() {
    // Exchanging 0 for 0 reads the count atomically without changing it.
    return InterlockedCompareExchange(&g_pacedSeconds, 0, 0);
}
