// CWin32ModuleSource: a loaded module's path and the bytes of its version resource.
#pragma once

#include "core/ModuleSource.h"

class CWin32ModuleSource : public IModuleSource {
  public:
    bool GetModulePath(ModuleHandle module, std::string& path) override;
    bool GetVersionResource(ModuleHandle module, std::vector<uint8_t>& bytes) override;
};
