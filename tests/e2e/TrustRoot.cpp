// The test player host's trust of a test's own certificate authority, in the Wine prefix it runs
// in and nowhere else.
#include <windows.h>
// wincrypt.h needs windows.h first.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "HostChecks.h"
#include "win32/Win32Handles.h"

int TrustRoot(const char* derPath) {
    std::ifstream file(derPath, std::ios::binary);
    const std::vector<BYTE> der((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
    if (der.empty()) {
        fprintf(stderr, "cannot read %s\n", derPath);
        return 1;
    }
    // The machine's root store as the registry keeps it: Wine's system store "Root" takes a
    // certificate without error but keeps it from later processes.
    COwnedKey key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\SystemCertificates\\Root", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Put(), nullptr) != ERROR_SUCCESS) {
        fprintf(stderr, "cannot open the root store's key\n");
        return 1;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_REG, 0, 0, 0, key.Get());
    if (!store) {
        fprintf(stderr, "CertOpenStore failed: %lu\n", GetLastError());
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                        static_cast<DWORD>(der.size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        fprintf(stderr, "CertAddEncodedCertificateToStore failed: %lu\n", error);
        return 1;
    }
    printf("trusted %s\n", derPath);
    return 0;
}
