// CRegKey: the settings' key object over the registry seam.
#include "core/Registry.h"

#include <algorithm>
#include <cstring>

// Any key already held is closed first, so reopening never leaks the earlier handle; on failure
// the object stays closed and the error code is kept for GetLastError.
int CRegKey::Open(const std::string& path) {
    Close();
    if (!Result(m_registry->OpenKey(path, &m_key))) {
        return 0;
    }
    m_open = true;
    return 1;
}

int CRegKey::Create(const std::string& path) {
    Close();
    if (!Result(m_registry->CreateKey(path, &m_key))) {
        return 0;
    }
    m_open = true;
    return 1;
}

void CRegKey::Close() {
    if (m_open) {
        m_registry->CloseKey(m_key);
        m_open = false;
        m_key = nullptr;
    }
}

int CRegKey::ReadDword(const std::string& name, uint32_t& value) {
    uint8_t bytes[4] = {};
    uint32_t type = 0;
    uint32_t size = sizeof(bytes);
    // Only 4 bytes are offered, so a larger value fails with kErrorMoreData; the type is not
    // checked, and a shorter value leaves the upper bytes zero (stored bytes 34 12 read as
    // 0x1234).
    if (!m_open || !Result(m_registry->QueryValue(m_key, name, &type, bytes, &size))) {
        return 0;
    }
    // Little-endian assembly: stored bytes 78 56 34 12 give 0x12345678.
    value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
            uint32_t(bytes[3]) << 24;
    return 1;
}

int CRegKey::ReadString(const std::string& name, std::string& value, uint32_t bufferSize) {
    std::vector<char> buffer(bufferSize, '\0');
    uint32_t type = 0;
    uint32_t size = bufferSize;
    if (!m_open || !Result(m_registry->QueryValue(m_key, name, &type, buffer.data(), &size))) {
        return 0;
    }
    // Checked only after the query succeeds, so a non-text value that fits the buffer still fails
    // here.
    if (type != kRegSz) {
        return 0;
    }
    // A stored value may lack its terminator or hold bytes past an inner zero; the text ends at
    // the first zero within the returned size, never past the buffer.
    char* end = std::find(buffer.data(), buffer.data() + std::min(size, bufferSize), '\0');
    value.assign(buffer.data(), end);
    return 1;
}

int CRegKey::ReadBinary(const std::string& name, void* data, uint32_t size) {
    std::vector<uint8_t> buffer(size);
    uint32_t type = 0;
    uint32_t got = size;
    if (!m_open || !Result(m_registry->QueryValue(m_key, name, &type, buffer.data(), &got))) {
        return 0;
    }
    // Only the returned size is copied, so a shorter value leaves the rest of `data` untouched.
    std::memcpy(data, buffer.data(), got < size ? got : size);
    return 1;
}

int CRegKey::ReadValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data) {
    uint32_t size = 0;
    // A first query with no buffer and size 0 learns the value's size; the second reads the bytes
    // into a buffer of exactly that size.
    if (!m_open || !Result(m_registry->QueryValue(m_key, name, &type, nullptr, &size))) {
        return 0;
    }
    std::vector<uint8_t> buffer(size);
    if (!Result(m_registry->QueryValue(m_key, name, &type, buffer.data(), &size))) {
        return 0;
    }
    buffer.resize(size);
    data.swap(buffer);
    return 1;
}

int CRegKey::WriteDword(const std::string& name, uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                              uint8_t(value >> 24)};
    // Same little-endian byte order that ReadDword reads back.
    return m_open && Result(m_registry->SetValue(m_key, name, kRegDword, bytes, sizeof(bytes)));
}

int CRegKey::WriteString(const std::string& name, const std::string& value) {
    // The size counts the terminating zero: "abc" is written as 4 bytes.
    return m_open && Result(m_registry->SetValue(m_key, name, kRegSz, value.c_str(),
                                                 uint32_t(value.size() + 1)));
}

int CRegKey::WriteBinary(const std::string& name, const void* data, uint32_t size) {
    return m_open && Result(m_registry->SetValue(m_key, name, kRegBinary, data, size));
}

int CRegKey::DeleteValue(const std::string& name) {
    return m_open && Result(m_registry->DeleteValue(m_key, name));
}
