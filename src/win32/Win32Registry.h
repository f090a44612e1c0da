// CWin32Registry: the registry seam on the Win32 registry, rooted at HKEY_CURRENT_USER.
#pragma once

#include "core/Registry.h"

// Each method returns the Windows error code, ERROR_SUCCESS on success, rather than a bool. Paths
// are relative to HKEY_CURRENT_USER, and names are ANSI strings.
class CWin32Registry : public IRegistry {
  public:
    long OpenKey(const std::string& path, RegistryKeyHandle* key) override;
    long CreateKey(const std::string& path, RegistryKeyHandle* key) override;
    // `type` and `size` may be null; `size` carries the room in `data` in and the value's length
    // out.
    long QueryValue(RegistryKeyHandle key, const std::string& name, uint32_t* type, void* data,
                    uint32_t* size) override;
    long SetValue(RegistryKeyHandle key, const std::string& name, uint32_t type, const void* data,
                  uint32_t size) override;
    long DeleteValue(RegistryKeyHandle key, const std::string& name) override;
    long CloseKey(RegistryKeyHandle key) override;
};
