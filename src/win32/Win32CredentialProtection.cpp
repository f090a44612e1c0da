// The credential-protection seam on CryptProtectData and CryptUnprotectData, per user.
#include "win32/Win32CredentialProtection.h"

#include <windows.h>

#include <wincrypt.h>

#include "win32/Win32Handles.h"
#include "win32/WinCalls.h"

namespace {

// Wraps the vector's own bytes without copying them, so the blob is valid only while `bytes` lives
// unchanged. The const_cast only meets DATA_BLOB's non-const pointer.
DATA_BLOB BlobOf(const std::vector<uint8_t>& bytes) {
    // DPAPI wants a pointer even for no bytes.
    static BYTE none = 0;
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = bytes.empty() ? &none : const_cast<BYTE*>(bytes.data());
    return blob;
}

// Takes ownership of the buffer DPAPI allocated before success is checked, so LocalFree runs on
// both paths. On failure `bytes` is left as it was.
bool TakeOutput(BOOL succeeded, DATA_BLOB& output, std::vector<uint8_t>& bytes) {
    COwnedLocal owner(output.pbData);
    if (!succeeded) {
        return false;
    }
    bytes.assign(output.pbData, output.pbData + output.cbData);
    return true;
}

}  // namespace

bool CWin32CredentialProtection::Protect(const std::vector<uint8_t>& plain,
                                         std::vector<uint8_t>& sealed) {
    DATA_BLOB input = BlobOf(plain);
    DATA_BLOB output = {0, nullptr};
    // CRYPTPROTECT_UI_FORBIDDEN keeps the call from ever showing a prompt. With no extra entropy,
    // Unprotect opens the result for the same user alone.
    BOOL ok = g_winCalls.CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr,
                                          CRYPTPROTECT_UI_FORBIDDEN, &output);
    return TakeOutput(ok, output, sealed);
}

bool CWin32CredentialProtection::Unprotect(const std::vector<uint8_t>& sealed,
                                           std::vector<uint8_t>& plain) {
    DATA_BLOB input = BlobOf(sealed);
    DATA_BLOB output = {0, nullptr};
    BOOL ok = g_winCalls.CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                            CRYPTPROTECT_UI_FORBIDDEN, &output);
    return TakeOutput(ok, output, plain);
}
