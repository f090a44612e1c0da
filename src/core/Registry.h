// The registry seam (keys under HKEY_CURRENT_USER) and the small key object the settings use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An open key as the registry hands it out (an HKEY on Windows).
using RegistryKeyHandle = void*;

// Value types, error codes and access as the Windows registry numbers them.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr long kErrorSuccess = 0;
constexpr long kErrorFileNotFound = 2;
constexpr long kErrorMoreData = 234;

// Plain forwards of the registry calls, rooted at HKEY_CURRENT_USER. Every call returns the
// system's error code (0 on success).
class IRegistry {
  public:
    virtual ~IRegistry() = default;
    // RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, key).
    virtual long OpenKey(const std::string& path, RegistryKeyHandle* key) = 0;
    // RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
    // KEY_ALL_ACCESS, nullptr, key, nullptr).
    virtual long CreateKey(const std::string& path, RegistryKeyHandle* key) = 0;
    // RegQueryValueExA(key, name, nullptr, type, data, size): *size holds the buffer size on entry
    // and the value's size on return; kErrorMoreData when the buffer is too small.
    virtual long QueryValue(RegistryKeyHandle key, const std::string& name, uint32_t* type,
                            void* data, uint32_t* size) = 0;
    // RegSetValueExA(key, name, 0, type, data, size).
    virtual long SetValue(RegistryKeyHandle key, const std::string& name, uint32_t type,
                          const void* data, uint32_t size) = 0;
    // RegDeleteValueA(key, name).
    virtual long DeleteValue(RegistryKeyHandle key, const std::string& name) = 0;
    // RegCloseKey(key).
    virtual long CloseKey(RegistryKeyHandle key) = 0;
};

// One key under HKEY_CURRENT_USER, closed when the object goes. Results are 1/0; the error code
// of the last call is kept for the log.
class CRegKey {
  public:
    explicit CRegKey(IRegistry* registry) : m_registry(registry) {}
    ~CRegKey() { Close(); }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    int Open(const std::string& path);
    int Create(const std::string& path);
    void Close();
    long GetLastError() const { return m_lastError; }

    // 32-bit value of any registry type, as long as it is no larger than 4 bytes.
    int ReadDword(const std::string& name, uint32_t& value);
    // Text read into a buffer of `bufferSize` bytes (terminator included); a longer value fails.
    int ReadString(const std::string& name, std::string& value, uint32_t bufferSize);
    // At most `size` bytes into `data`; a larger value fails and leaves `data` as it was.
    int ReadBinary(const std::string& name, void* data, uint32_t size);
    // The whole value, whatever its size, with its type.
    int ReadValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data);

    int WriteDword(const std::string& name, uint32_t value);
    // Written as REG_SZ with its terminating zero.
    int WriteString(const std::string& name, const std::string& value);
    int WriteBinary(const std::string& name, const void* data, uint32_t size);
    int DeleteValue(const std::string& name);

  private:
    int Result(long error) {
        m_lastError = error;
        return error == kErrorSuccess ? 1 : 0;
    }

    IRegistry* m_registry;
    RegistryKeyHandle m_key = nullptr;
    bool m_open = false;
    long m_lastError = kErrorSuccess;
};
