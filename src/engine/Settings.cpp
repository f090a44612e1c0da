// CZimbler settings: the values under the engine's registry key, the stored password's digest,
// the older directory list, and the head of the debug log.
#include <cstdio>
#include <cstring>

#include "core/CredentialProtection.h"
#include "core/Registry.h"
#include "diagnostics/Debug.h"
#include "diagnostics/OSVersion.h"
#include "engine/Settings.h"
#include "engine/Zimbler.h"
#include "protocol/MD5.h"

namespace {

// The older directory values are read into a buffer of this many bytes; longer ones are not read.
constexpr uint32_t kTextBufferSize = 200;
// Directory values deleted before the list is written again.
constexpr int kStoredDirectorySlots = 25;
// At most this many "includedir%d" values are looked for: a damaged count near 2^31 would
// otherwise keep the player's start busy for minutes.
constexpr int kMaxDirectoryEntries = 1000;

std::string Numbered(const char* format, int number) {
    char name[32];
    std::snprintf(name, sizeof(name), format, number);
    return name;
}

void ReadInt(CRegKey& key, const char* name, int& field) {
    uint32_t value = 0;
    if (key.ReadDword(name, value)) {
        field = int(value);
    }
}

std::string UpToZero(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) {
        return std::string();  // memchr must not be handed the null data of an empty value
    }
    const void* end = std::memchr(bytes.data(), 0, bytes.size());
    const size_t length = end ? static_cast<const uint8_t*>(end) - bytes.data() : bytes.size();
    return std::string(bytes.begin(), bytes.begin() + length);
}

// Read whole: the dialog accepts 259 characters, and a text the next start could not read back
// would be dropped without a word.
void ReadText(CRegKey& key, const char* name, std::string& field) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.ReadValue(name, type, data) && type == kRegSz) {
        field = UpToZero(data);
    }
}

// The older directory values, `read` of them, once their list is stored in the newer form.
void DeleteLegacyDirectories(CRegKey& key, int read) {
    for (int i = 0; i < read; ++i) {
        key.DeleteValue(Numbered("dir%d", i));
    }
    key.DeleteValue("dirincludeexclude");
    key.DeleteValue("dircount");
}

}  // namespace

// Credentials are stored protected for the current user as REG_BINARY. A REG_SZ value is what an
// older version stored in the clear: it is used as it is and goes back protected at the next save.
static void ReadCredential(CRegKey& key, ICredentialProtection* protection, const char* name,
                           std::string& field) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!key.ReadValue(name, type, data)) {
        return;
    }
    if (type == kRegSz) {
        field = UpToZero(data);
        return;
    }
    if (type != kRegBinary) {
        return;
    }
    if (data.empty()) {
        field.clear();
        return;
    }
    std::vector<uint8_t> plain;
    if (protection && protection->Unprotect(data, plain)) {
        field = UpToZero(plain);
    }
}

static void WriteCredential(CRegKey& key, ICredentialProtection* protection, const char* name,
                            const std::string& value) {
    if (value.empty()) {
        key.WriteBinary(name, nullptr, 0);
        return;
    }
    std::vector<uint8_t> sealed;
    if (!protection ||
        !protection->Protect(std::vector<uint8_t>(value.begin(), value.end()), sealed)) {
        // Never stored in the clear: the stored value stays as it was.
        Debug().Log(9, "CZimbler::SaveSettings", "Could not protect the value %s", name);
        return;
    }
    key.WriteBinary(name, sealed.data(), uint32_t(sealed.size()));
}

const SettingRow kSettingRows[] = {
    {"username", SettingType::Text, &ZimblerSettings::username, nullptr, true},
    {"password", SettingType::Credential, &ZimblerSettings::password, nullptr, true},
    {"pluginenabled", SettingType::Number, nullptr, &ZimblerSettings::enabled, true},
    {"forceconnection", SettingType::Number, nullptr, &ZimblerSettings::forceConnection, true},
    {"showupgradeinfo", SettingType::Number, nullptr, &ZimblerSettings::showUpgradeInfo, true},
    {"useproxy", SettingType::Number, nullptr, &ZimblerSettings::useProxy, true},
    {"proxyserver", SettingType::Text, &ZimblerSettings::proxyServer, nullptr, true},
    {"proxyport", SettingType::Number, nullptr, &ZimblerSettings::proxyPort, true},
    {"useproxyauth", SettingType::Number, nullptr, &ZimblerSettings::useProxyAuth, true},
    {"proxyuser", SettingType::Text, &ZimblerSettings::proxyUser, nullptr, true},
    {"proxypass", SettingType::Credential, &ZimblerSettings::proxyPass, nullptr, true},
    {"logsubs", SettingType::Number, nullptr, &ZimblerSettings::logSubmissions, false},
    {"forcecache", SettingType::Number, nullptr, &ZimblerSettings::forceCache, false},
    {"debugoverride", SettingType::Number, nullptr, &ZimblerSettings::debugOverride, false},
    {"allowcache", SettingType::Number, nullptr, &ZimblerSettings::allowCache, false},
    {"usekeepalive", SettingType::Number, nullptr, &ZimblerSettings::useKeepAlive, false},
    {"allowhttp", SettingType::Number, nullptr, &ZimblerSettings::allowHttp, false},
    // Set by hand (tests point it at 127.0.0.1) or in the Server box; SaveSettings writes it
    // itself.
    {"submithost", SettingType::Text, &ZimblerSettings::submitHost, nullptr, false},
};
const int kSettingRowCount = int(sizeof(kSettingRows) / sizeof(kSettingRows[0]));

static void ReadSetting(CRegKey& key, ICredentialProtection* protection, const SettingRow& row,
                        ZimblerSettings& settings) {
    switch (row.type) {
        case SettingType::Text:
            ReadText(key, row.name, settings.*row.text);
            break;
        case SettingType::Number:
            ReadInt(key, row.name, settings.*row.number);
            break;
        case SettingType::Credential:
            ReadCredential(key, protection, row.name, settings.*row.text);
            break;
    }
}

static void WriteSetting(CRegKey& key, ICredentialProtection* protection, const SettingRow& row,
                         const ZimblerSettings& settings) {
    switch (row.type) {
        case SettingType::Text:
            key.WriteString(row.name, settings.*row.text);
            break;
        case SettingType::Number:
            key.WriteDword(row.name, uint32_t(settings.*row.number));
            break;
        case SettingType::Credential:
            WriteCredential(key, protection, row.name, settings.*row.text);
            break;
    }
}

std::string PasswordDigest(const std::string& typed) {
    if (typed.empty()) {
        return std::string();
    }
    const CMD5 md5(typed.c_str());
    const char* digest = md5.GetHex();
    return digest ? digest : "";
}

ZimblerSettings CZimbler::GetSettings() {
    CLockGuard hold(m_settingsLock);
    return m_state.settings;
}

bool CZimbler::IsEnabled() {
    CLockGuard hold(m_settingsLock);
    return m_state.settings.enabled != 0;
}

void CZimbler::SetSettings(const ZimblerSettings& settings) {
    CLockGuard hold(m_settingsLock);
    const int enabled = m_state.settings.enabled;
    m_state.settings = settings;
    m_state.settings.enabled = enabled;
}

std::vector<DirEntry> CZimbler::GetDirectories() {
    CLockGuard hold(m_lock);
    return m_directories;
}

void CZimbler::SetDirectories(const std::vector<DirEntry>& directories) {
    CLockGuard hold(m_lock);
    m_directories = directories;
}

std::string CZimbler::GetDefaultSubmitHost() {
    const std::string setting = GetSettings().submitHost;
    return setting.empty() ? std::string(ZIMBLER_DEFAULT_SUBMIT_HOST) : setting;
}

int CZimbler::LoadSettings() {
    static const char* kModule = "CZimbler::LoadSettings";
    Debug().Log(5, kModule, "Loading settings from registry...");
    m_settingsLoaded = 0;
    const std::string keyPath = GetRegistryKey();
    CRegKey key(m_platform.registry);
    int result = 0;
    long error = 0;
    int debugOverride = -1;
    if (!key.Open(keyPath)) {
        error = key.GetLastError();
    } else {
        ZimblerSettings settings = GetSettings();
        settings.debugOverride = -1;
        for (int i = 0; i < kSettingRowCount; ++i) {
            ReadSetting(key, m_platform.credentials, kSettingRows[i], settings);
        }
        debugOverride = settings.debugOverride;
        {
            CLockGuard protocol(m_protocolLock);
            CLockGuard hold(m_settingsLock);
            m_state.settings = settings;
            if (!m_state.settings.submitHost.empty()) {
                m_state.submitHost = m_state.settings.submitHost;
            }
        }
        LoadDirectoryList(key);
        result = 1;
    }
    // Only a load that ran to its end lets StopZimbling save: after a throw, the fields hold
    // defaults or half a list, which must not replace the user's account.
    m_settingsLoaded = 1;

    {
        // The tick writes the submission log under m_lock.
        CLockGuard track(m_lock);
        if (!m_dataDir.empty()) {
            m_submissionLog.SetFileName(m_dataDir + "zimblog.txt");
        }
    }
    WriteLogHeader();
    if (!result) {
        Debug().Log(9, kModule, "Load Failed - Must be new install - Showing settings (%s) %d.",
                    keyPath.c_str(), int(error));
    }
    if (debugOverride >= 1 && debugOverride <= 8) {
        Debug().m_threshold = debugOverride;
    }
    return result;
}

void CZimbler::LoadDirectoryList(CRegKey& key) {
    CLockGuard hold(m_lock);
    int count = 0;
    ReadInt(key, "dircount", count);
    if (count < 1) {
        ReadDirectoryEntries(key);
        return;
    }
    // The older storage: plain paths and one include/exclude switch for all of them.
    const int read = ReadLegacyDirectories(key, count);
    MigrateDirectoryList();
    // The converted list is stored before the older values go: a crash, or Disable and Enable
    // before the next save, must not leave the user without a filter. Should the store fail, the
    // older values stay and are converted again next time.
    if (!WriteDirectoryList(key)) {
        Debug().Log(9, "CZimbler::LoadSettings",
                    "Could not store the converted directory list (%d)", int(key.GetLastError()));
        return;
    }
    DeleteLegacyDirectories(key, read);
}

int CZimbler::ReadLegacyDirectories(CRegKey& key, int count) {
    uint32_t includeExclude = 0;
    key.ReadDword("dirincludeexclude", includeExclude);
    m_legacyIncludeExclude = includeExclude;
    m_legacyDirectories.clear();
    for (int i = 0; i < count; ++i) {
        std::string directory;
        if (!key.ReadString(Numbered("dir%d", i), directory, kTextBufferSize) ||
            directory.empty()) {
            break;
        }
        m_legacyDirectories.push_back(directory);
    }
    return int(m_legacyDirectories.size());
}

void CZimbler::ReadDirectoryEntries(CRegKey& key) {
    int count = 0;
    ReadInt(key, "includedircount", count);
    if (count > kMaxDirectoryEntries) {
        Debug().Log(9, "CZimbler::LoadSettings", "includedircount %d is too large, reading %d",
                    count, kMaxDirectoryEntries);
        count = kMaxDirectoryEntries;
    }
    m_directories.clear();
    for (int i = 0; i < count; ++i) {
        DirEntry entry;
        std::memset(&entry, 0, sizeof(entry));
        if (key.ReadBinary(Numbered("includedir%d", i), &entry, sizeof(entry))) {
            entry.path[sizeof(entry.path) - 1] = '\0';
            m_directories.push_back(entry);
        }
    }
}

void CZimbler::MigrateDirectoryList() {
    CLockGuard hold(m_lock);
    for (const std::string& directory : m_legacyDirectories) {
        DirEntry entry;
        std::memset(&entry, 0, sizeof(entry));
        entry.exclude = m_legacyIncludeExclude == 0 ? 1 : 0;
        std::strncpy(entry.path, directory.c_str(), sizeof(entry.path) - 1);
        const size_t length = std::strlen(entry.path);
        if ((length == 0 || entry.path[length - 1] != '\\') && length + 1 < sizeof(entry.path)) {
            entry.path[length] = '\\';
        }
        m_directories.push_back(entry);
    }
    m_legacyDirectories.clear();
}

void CZimbler::WriteLogHeader() {
    static const char* kModule = "Application Information";
    // Without a folder of the user's the log stays closed, rather than land in whatever folder
    // the player runs in.
    Debug().Open(m_dataDir.empty() ? std::string() : m_dataDir + "Harkvale.log.txt");
    Debug().m_threshold = 5;
    Debug().Log(8, kModule, "%s v%s (Build %s) %s", GetPluginName().c_str(),
                GetVersionText().c_str(), m_appInfo.GetPrivateBuild().c_str(),
                m_moduleFileName.c_str());
    Debug().Log(8, kModule, "%s", GetPlayerVersion().c_str());
    const std::string system = m_platform.system ? GetOSDescription(*m_platform.system)
                                                 : std::string("Failed in call to GetOSVersion");
    Debug().Log(8, kModule, "%s", system.c_str());
}

void CZimbler::SaveSettings() {
    Debug().Log(5, "CZimbler::SaveSettings", "Saving settings...");
    const std::string keyPath = GetRegistryKey();
    CRegKey key(m_platform.registry);
    if (!key.Open(keyPath)) {
        key.Create(keyPath);
    }
    const ZimblerSettings settings = GetSettings();
    for (int i = 0; i < kSettingRowCount; ++i) {
        if (kSettingRows[i].saved) {
            WriteSetting(key, m_platform.credentials, kSettingRows[i], settings);
        }
    }
    // Written only once the Server box changed it: a value set by hand stays as it was.
    if (m_serverChosen) {
        key.WriteString("submithost", settings.submitHost);
    }
    WriteDirectoryList(key);
}

bool CZimbler::WriteDirectoryList(CRegKey& key) {
    for (int i = 0; i < kStoredDirectorySlots; ++i) {
        key.DeleteValue(Numbered("includedir%d", i));
    }
    CLockGuard hold(m_lock);
    bool written = true;
    for (size_t i = 0; i < m_directories.size(); ++i) {
        written = key.WriteBinary(Numbered("includedir%d", int(i)), &m_directories[i],
                                  sizeof(DirEntry)) &&
                  written;
    }
    return key.WriteDword("includedircount", uint32_t(m_directories.size())) && written;
}
