// WinCalls: the Windows calls of the adapters that can fail and whose failure the adapters handle
// (files, thread starts, connection state, WinInet, registry, credentials), in one table. The
// product's table is a constant, so each call through it compiles to the direct call of the
// import; a test build (ZIMBLER_WIN_CALLS_OVERRIDABLE) may point any entry at a function of its
// own, so the fault sweep fails the calls of the code that ships. Closing a handle, locks and
// waits are called directly: their failure leaves the code nothing to handle.
#pragma once

// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <process.h>
#include <ras.h>
#include <wincrypt.h>
#include <wininet.h>

// X(name) for each call, grouped by adapter.
#define ZIMBLER_WIN_CALLS(X)     \
    /* files */                  \
    X(CreateFileW)               \
    X(ReadFile)                  \
    X(WriteFile)                 \
    X(FlushFileBuffers)          \
    X(SetFilePointerEx)          \
    X(GetFileSizeEx)             \
    X(MoveFileExW)               \
    X(MoveFileW)                 \
    X(DeleteFileW)               \
    X(CreateDirectoryW)          \
    X(GetFileAttributesW)        \
    X(GetFileAttributesExW)      \
    X(SetFileAttributesW)        \
    /* threads */                \
    X(GetModuleHandleExA)        \
    X(_beginthreadex)            \
    /* connection state */       \
    X(RasEnumConnectionsA)       \
    X(RasGetConnectStatusA)      \
    X(InternetGetConnectedState) \
    X(gethostname)               \
    X(gethostbyname)             \
    /* WinInet */                \
    X(InternetOpenA)             \
    X(InternetConnectA)          \
    X(HttpOpenRequestA)          \
    X(InternetSetOptionA)        \
    X(InternetQueryOptionA)      \
    X(HttpSendRequestA)          \
    X(HttpQueryInfoA)            \
    X(InternetReadFile)          \
    /* registry */               \
    X(RegOpenKeyExA)             \
    X(RegCreateKeyExA)           \
    X(RegQueryValueExA)          \
    X(RegSetValueExA)            \
    X(RegDeleteValueA)           \
    /* credentials */            \
    X(CryptProtectData)          \
    X(CryptUnprotectData)

struct WinCalls {
#define ZIMBLER_WIN_CALL_FIELD(name) decltype(&::name) name;
    ZIMBLER_WIN_CALLS(ZIMBLER_WIN_CALL_FIELD)
#undef ZIMBLER_WIN_CALL_FIELD
};

#define ZIMBLER_WIN_CALL_ADDRESS(name) &::name,
#ifdef ZIMBLER_WIN_CALLS_OVERRIDABLE
inline WinCalls g_winCalls = {ZIMBLER_WIN_CALLS(ZIMBLER_WIN_CALL_ADDRESS)};
#else
inline constexpr WinCalls g_winCalls = {ZIMBLER_WIN_CALLS(ZIMBLER_WIN_CALL_ADDRESS)};
#endif
#undef ZIMBLER_WIN_CALL_ADDRESS
