// ZimblerSettings: the values the engine keeps under its registry key, as one value the
// configuration dialog reads and writes; and the table that loads and saves them.
#pragma once

#include <cstdint>
#include <string>

// The password fields hold the digest and the proxy password in the clear in memory only; the
// registry gets them protected.
struct ZimblerSettings {
    std::string username;
    std::string password;
    int enabled = 1;
    int useProxy = 0;
    std::string proxyServer;
    int proxyPort = 8080;
    int useProxyAuth = 0;
    std::string proxyUser;
    std::string proxyPass;
    int showUpgradeInfo = 1;
    int forceConnection = 0;
    // The switches below are set by hand and never written.
    int logSubmissions = 0;
    int forceCache = 0;
    int allowCache = 1;
    int useKeepAlive = 0;
    int allowHttp = 0;
    // 1 to 8 sets the debug log's level for this run; anything else leaves it.
    int debugOverride = -1;
    // "submithost": replaces the build's default host when not empty.
    std::string submitHost;
};

// The stored password of a typed one: its MD5 digest as 32 lowercase hexadecimal digits; an
// empty password stays empty.
std::string PasswordDigest(const std::string& typed);

enum class SettingType { Text, Number, Credential };

// One registry value: its name, its type, and the field it loads into and saves from. A value
// that is not there leaves the field as it was (the default on a first run).
struct SettingRow {
    const char* name;
    SettingType type;
    std::string ZimblerSettings::*text;
    int ZimblerSettings::*number;
    // Written back by SaveSettings; the switches set by hand are only read.
    bool saved;
};

// In the order SaveSettings writes them.
extern const SettingRow kSettingRows[];
extern const int kSettingRowCount;

// The rows written back by SaveSettings whose values differ between `before` and `after`, as
// bits (1 << the row's index).
uint32_t ChangedSettings(const ZimblerSettings& before, const ZimblerSettings& after);
