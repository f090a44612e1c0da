// A machine described by hand: version calls and HKEY_LOCAL_MACHINE values.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Registry.h"
#include "core/SystemFacts.h"

// Every answer comes from public fields a test sets before use. m_extended and m_basic make the
// two version calls fail independently of each other.
class CFakeSystemFacts : public ISystemFacts {
  public:
    bool HasKernel32() override { return m_hasKernel32; }
    bool HasGetVersionEx() override { return m_hasGetVersionEx; }
    bool GetVersionExtended(SystemVersionInfo& info) override {
        if (!m_extended) {
            return false;
        }
        info = m_version;
        return true;
    }
    bool GetVersionBasic(SystemVersionInfo& info) override {
        if (!m_basic) {
            return false;
        }
        // The basic structure ends after the service-pack text.
        info = SystemVersionInfo();
        // info is reset first, so fields other than the five copied keep their defaults whatever
        // the caller passed in.
        info.majorVersion = m_version.majorVersion;
        info.minorVersion = m_version.minorVersion;
        info.buildNumber = m_version.buildNumber;
        info.platformId = m_version.platformId;
        std::memcpy(info.csdVersion, m_version.csdVersion, sizeof(info.csdVersion));
        return true;
    }
    uint32_t GetPlainVersion() override { return m_plainVersion; }
    // Only m_keys is consulted, and SetText does not add its path there, so a test that wants both
    // the key and its values adds the path itself.
    bool KeyExists(const std::string& path) override { return m_keys.count(path) != 0; }
    bool QueryValue(const std::string& path, const std::string& name, uint32_t& type,
                    std::vector<uint8_t>& data) override {
        auto found = m_values.find({path, name});
        if (found == m_values.end()) {
            return false;
        }
        type = found->second.first;
        data = found->second.second;
        return true;
    }
    bool GetLocalAppDataFolder(std::string& path) override {
        // path is overwritten even when the folder is unset, so the caller gets an empty string
        // along with false.
        path = m_localAppData;
        return !path.empty();
    }

    void SetText(const std::string& path, const std::string& name, const std::string& text,
                 uint32_t type = kRegSz) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        // As in the registry fake, the terminating zero is stored. The type defaults to kRegSz,
        // and another type can be given with the same bytes.
        bytes.push_back(0);
        m_values[{path, name}] = {type, bytes};
    }

    bool m_hasKernel32 = true;
    bool m_hasGetVersionEx = true;
    bool m_extended = true;
    bool m_basic = true;
    SystemVersionInfo m_version;
    // GetPlainVersion returns this value as it stands, 0 unless a test sets it.
    uint32_t m_plainVersion = 0;
    std::set<std::string> m_keys;
    // The user's local application data folder; empty when the shell cannot name one.
    std::string m_localAppData;
    std::map<std::pair<std::string, std::string>, std::pair<uint32_t, std::vector<uint8_t>>>
        m_values;
};
