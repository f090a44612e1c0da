// CWin32SystemFacts: what GetVersionExA and HKEY_LOCAL_MACHINE say about the system.
#pragma once

#include "core/SystemFacts.h"

// Reads version data from GetVersionExA and GetVersion, and reads the registry of
// HKEY_LOCAL_MACHINE with query access only. The registry seam, by contrast, uses
// HKEY_CURRENT_USER with full access.
class CWin32SystemFacts : public ISystemFacts {
  public:
    bool HasKernel32() override;
    bool HasGetVersionEx() override;
    // Fails on a system that rejects the extended structure.
    bool GetVersionExtended(SystemVersionInfo& info) override;
    bool GetVersionBasic(SystemVersionInfo& info) override;
    uint32_t GetPlainVersion() override;
    bool KeyExists(const std::string& path) override;
    bool QueryValue(const std::string& path, const std::string& name, uint32_t& type,
                    std::vector<uint8_t>& data) override;
    bool GetLocalAppDataFolder(std::string& path) override;
};
