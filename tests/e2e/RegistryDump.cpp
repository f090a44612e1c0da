// The test player host's registry reader: every key a scenario checks, read by one process
// instead of one `reg query` each.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "HostChecks.h"

namespace {

// Maps the text before the first backslash to one of three predefined roots by exact,
// case-sensitive match. Any other name, including HKEY_USERS or a short form such as "HKLM", gives
// nullptr, which Dump reports as MISSING.
HKEY Root(const std::string& name) {
    if (name == "HKEY_CLASSES_ROOT") {
        return HKEY_CLASSES_ROOT;
    }
    if (name == "HKEY_LOCAL_MACHINE") {
        return HKEY_LOCAL_MACHINE;
    }
    if (name == "HKEY_CURRENT_USER") {
        return HKEY_CURRENT_USER;
    }
    return nullptr;
}

// For string types, the bytes are cut at the first NUL, so the terminator and anything after it
// are dropped. A DWORD prints in hex, so 1 gives "0x1", and data shorter than four bytes prints
// "0x0". Every other type prints as uppercase hex pairs: bytes 0A FF give "0AFF", and no bytes
// give "".
std::string Data(DWORD type, const BYTE* data, DWORD size) {
    char text[16];
    std::string shown;
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            shown.assign(reinterpret_cast<const char*>(data), size);
            return shown.substr(0, shown.find('\0'));
        case REG_DWORD:
            std::snprintf(text, sizeof(text), "0x%lx",
                          size >= sizeof(DWORD) ? *reinterpret_cast<const DWORD*>(data) : 0ul);
            return text;
        default:
            for (DWORD i = 0; i < size; ++i) {
                std::snprintf(text, sizeof(text), "%02X", data[i]);
                shown += text;
            }
            return shown;
    }
}

// REG_MULTI_SZ, REG_QWORD and any other type print as REG_OTHER, while Data still shows their
// bytes in hex.
const char* TypeName(DWORD type) {
    switch (type) {
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_BINARY:
            return "REG_BINARY";
        default:
            return "REG_OTHER";
    }
}

// Writes tab-separated lines: one KEY line, then a VALUE line per value, then a SUBKEY line per
// child. A path with no backslash opens a nullptr subkey, which lists the root itself.
void Dump(const std::string& path) {
    size_t slash = path.find('\\');
    HKEY root = Root(path.substr(0, slash));
    HKEY key = nullptr;
    if (!root ||
        RegOpenKeyExA(root, slash == std::string::npos ? nullptr : path.c_str() + slash + 1, 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
        printf("MISSING\t%s\n", path.c_str());
        return;
    }
    printf("KEY\t%s\n", path.c_str());
    char name[16384];
    BYTE data[65536];
    // Each loop stops at the first call that does not return ERROR_SUCCESS, which is normally the
    // end of the list.
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = sizeof(name), dataSize = sizeof(data), type = 0;
        if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) !=
            ERROR_SUCCESS) {
            break;
        }
        // An empty name is the key's default value.
        printf("VALUE\t%s\t%s\t%s\n", nameSize ? name : "(Default)", TypeName(type),
               Data(type, data, dataSize).c_str());
    }
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = sizeof(name);
        if (RegEnumKeyExA(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        printf("SUBKEY\t%s\n", name);
    }
    RegCloseKey(key);
}

}  // namespace

// Always returns 0: a missing key shows only as a MISSING line, never in the exit code.
int DumpRegistry(int count, char** paths) {
    for (int i = 0; i < count; ++i) {
        Dump(paths[i]);
    }
    return 0;
}
