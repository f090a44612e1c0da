// The module seam: a module's file path and the bytes of its version resource.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A loaded module as the system hands it out (an HMODULE on Windows).
using ModuleHandle = void*;

class IModuleSource {
  public:
    virtual ~IModuleSource() = default;
    // GetModuleFileNameW(module, buffer, 260), in UTF-8: false when the path cannot be had.
    virtual bool GetModulePath(ModuleHandle module, std::string& path) = 0;
    // The module's version resource (type 16, id 1) exactly as stored, found with FindResource
    // and LoadResource: false when the module has none.
    virtual bool GetVersionResource(ModuleHandle module, std::vector<uint8_t>& bytes) = 0;
};
