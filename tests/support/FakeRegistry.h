// An in-memory registry under HKEY_CURRENT_USER that keeps each value's type and bytes, and a
// credential protection that visibly seals and checks what it protects. Each open hands out a
// handle of its own, so a key closed twice, or used after its close, is seen.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/CredentialProtection.h"
#include "core/Registry.h"
#include "support/Faults.h"

// Keys live in m_keys by full path, and each open handle maps to a pointer into that map, so
// values written through a handle are the ones a test reads with Find or Dword, and the other way
// round. Each interface call asks the fault plan under its own operation name; CloseKey asks only
// after the handle is released.
class CFakeRegistry : public IRegistry, public CFaultable {
  public:
    static constexpr long kFaultError = 5;      // ERROR_ACCESS_DENIED, what a failed call returns
    static constexpr long kBadHandleError = 6;  // ERROR_INVALID_HANDLE

    struct Value {
        uint32_t type = 0;
        std::vector<uint8_t> data;
    };
    using Key = std::map<std::string, Value>;

    // A path that was never created or seeded gives not-found, and *key is left untouched.
    long OpenKey(const std::string& path, RegistryKeyHandle* key) override {
        if (Fails("registry.OpenKey")) {
            return kFaultError;
        }
        auto found = m_keys.find(path);
        if (found == m_keys.end()) {
            return kErrorFileNotFound;
        }
        *key = NewHandle(found->second);
        return kErrorSuccess;
    }
    // operator[] makes an empty key on first use and reuses an existing one, so creating the same
    // path twice gives two handles to the same values.
    long CreateKey(const std::string& path, RegistryKeyHandle* key) override {
        if (Fails("registry.CreateKey")) {
            return kFaultError;
        }
        *key = NewHandle(m_keys[path]);
        return kErrorSuccess;
    }
    long QueryValue(RegistryKeyHandle key, const std::string& name, uint32_t* type, void* data,
                    uint32_t* size) override {
        if (Fails("registry.QueryValue")) {
            return kFaultError;
        }
        Key* values = Open(key);
        if (!values) {
            return kBadHandleError;
        }
        auto found = values->find(name);
        if (found == values->end()) {
            return kErrorFileNotFound;
        }
        const Value& value = found->second;
        *type = value.type;
        // room is the caller's capacity, and *size is overwritten with the stored length before
        // any check. A null data pointer therefore asks only for the size, and a short buffer
        // learns what it needs: with a 6-byte value and room 4, the call returns kErrorMoreData,
        // sets *size to 6 and copies nothing.
        const uint32_t room = *size;
        *size = uint32_t(value.data.size());
        if (!data) {
            return kErrorSuccess;
        }
        if (value.data.size() > room) {
            return kErrorMoreData;
        }
        // An empty value copies nothing, so its data pointer is never handed to memcpy.
        if (!value.data.empty()) {
            std::memcpy(data, value.data.data(), value.data.size());
        }
        return kErrorSuccess;
    }
    long SetValue(RegistryKeyHandle key, const std::string& name, uint32_t type, const void* data,
                  uint32_t size) override {
        if (Fails("registry.SetValue")) {
            return kFaultError;
        }
        Key* values = Open(key);
        if (!values) {
            return kBadHandleError;
        }
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        (*values)[name] = {type, std::vector<uint8_t>(bytes, bytes + size)};
        return kErrorSuccess;
    }
    long DeleteValue(RegistryKeyHandle key, const std::string& name) override {
        if (Fails("registry.DeleteValue")) {
            return kFaultError;
        }
        Key* values = Open(key);
        if (!values) {
            return kBadHandleError;
        }
        return values->erase(name) ? kErrorSuccess : kErrorFileNotFound;
    }
    long CloseKey(RegistryKeyHandle key) override {
        // The key is gone even when the call reports an error.
        if (!m_open.erase(key)) {
            ++m_badHandles;
            return kBadHandleError;
        }
        // m_openKeys counts handles handed out minus those closed, so a test that ends with it
        // above zero left a key open.
        --m_openKeys;
        return Fails("registry.CloseKey") ? kFaultError : kErrorSuccess;
    }

    // Test side: values of one key.
    void SetDword(const std::string& path, const std::string& name, uint32_t value) {
        // Stored little-endian, as a registry DWORD is: 0x12345678 becomes the bytes 78 56 34 12.
        m_keys[path][name] = {
            kRegDword,
            {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}};
    }
    void SetString(const std::string& path, const std::string& name, const std::string& text) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        // The terminating zero is part of the stored data, so "ab" is kept as 3 bytes.
        bytes.push_back(0);
        m_keys[path][name] = {kRegSz, bytes};
    }
    void SetBinary(const std::string& path, const std::string& name, const void* data,
                   size_t size) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        m_keys[path][name] = {kRegBinary, std::vector<uint8_t>(bytes, bytes + size)};
    }
    const Value* Find(const std::string& path, const std::string& name) const {
        auto key = m_keys.find(path);
        if (key == m_keys.end()) {
            return nullptr;
        }
        auto value = key->second.find(name);
        return value == key->second.end() ? nullptr : &value->second;
    }
    // Returns 0 when the value is missing or its data is not exactly four bytes, so a string value
    // reads as 0. The copy takes the bytes in host order.
    uint32_t Dword(const std::string& path, const std::string& name) const {
        const Value* value = Find(path, name);
        uint32_t result = 0;
        if (value && value->data.size() == 4) {
            std::memcpy(&result, value->data.data(), 4);
        }
        return result;
    }

    std::map<std::string, Key> m_keys;
    int m_openKeys = 0;
    // Closes of a handle not open, and uses of one.
    int m_badHandles = 0;

  private:
    RegistryKeyHandle NewHandle(Key& key) {
        // The counter is pre-incremented, so the first handle is 0x2001. Handles are never reused,
        // so a closed one stays unknown to m_open and cannot alias a later open.
        const RegistryKeyHandle handle = reinterpret_cast<RegistryKeyHandle>(++m_nextHandle);
        m_open[handle] = &key;
        ++m_openKeys;
        return handle;
    }
    // Every lookup that misses counts as a bad handle use.
    Key* Open(RegistryKeyHandle handle) {
        auto found = m_open.find(handle);
        if (found == m_open.end()) {
            ++m_badHandles;
            return nullptr;
        }
        return found->second;
    }

    std::map<RegistryKeyHandle, Key*> m_open;
    uintptr_t m_nextHandle = 0x2000;
};

// Seals by reversing the bytes behind a marker; only what it sealed comes back.
class CFakeCredentials : public ICredentialProtection, public CFaultable {
  public:
    bool Protect(const std::vector<uint8_t>& plain, std::vector<uint8_t>& sealed) override {
        // With m_fail set, the plan is not consulted, so the call is not counted either.
        if (m_fail || Fails("credentials.Protect")) {
            return false;
        }
        // Sealing {1,2,3} gives the four marker bytes followed by 3,2,1, seven bytes in all.
        sealed.assign(kMarker, kMarker + sizeof(kMarker));
        sealed.insert(sealed.end(), plain.rbegin(), plain.rend());
        return true;
    }
    bool Unprotect(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& plain) override {
        if (Fails("credentials.Unprotect")) {
            return false;
        }
        if (sealed.size() < sizeof(kMarker) ||
            std::memcmp(sealed.data(), kMarker, sizeof(kMarker)) != 0) {
            return false;
        }
        // Reading from the back up to the marker undoes the reversal: the seven bytes above give
        // back 1,2,3, and a bare marker gives an empty result. Unprotect does not look at m_fail.
        plain.assign(sealed.rbegin(), sealed.rend() - sizeof(kMarker));
        return true;
    }

    bool m_fail = false;

  private:
    static constexpr uint8_t kMarker[4] = {0xDA, 0x7A, 0x5E, 0xA1};
};
