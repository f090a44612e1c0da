// CZimbler settings: the values under the engine's registry key, the stored password's digest,
// the older directory list, and the head of the debug log.
#include <algorithm>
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

bool ReadInt(CRegKey& key, const char* name, int& field) {
    uint32_t value = 0;
    if (!key.ReadDword(name, value)) {
        return false;
    }
    field = int(value);
    return true;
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
bool ReadText(CRegKey& key, const char* name, std::string& field) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!key.ReadValue(name, type, data) || type != kRegSz) {
        return false;
    }
    field = UpToZero(data);
    return true;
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
static bool ReadCredential(CRegKey& key, ICredentialProtection* protection, const char* name,
                           std::string& field) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!key.ReadValue(name, type, data)) {
        return false;
    }
    if (type == kRegSz) {
        field = UpToZero(data);
        return true;
    }
    if (type != kRegBinary) {
        return false;
    }
    if (data.empty()) {
        field.clear();
        return true;
    }
    std::vector<uint8_t> plain;
    if (!protection || !protection->Unprotect(data, plain)) {
        return false;
    }
    field = UpToZero(plain);
    return true;
}

static bool WriteCredential(CRegKey& key, ICredentialProtection* protection, const char* name,
                            const std::string& value) {
    if (value.empty()) {
        return key.WriteBinary(name, nullptr, 0) != 0;
    }
    std::vector<uint8_t> sealed;
    if (!protection ||
        !protection->Protect(std::vector<uint8_t>(value.begin(), value.end()), sealed)) {
        // Never stored in the clear: the stored value stays as it was.
        Debug().Log(9, "CZimbler::SaveSettings", "Could not protect the value %s", name);
        return false;
    }
    return key.WriteBinary(name, sealed.data(), uint32_t(sealed.size())) != 0;
}

// A credential stored other than protected goes back protected: a text (an older version's,
// in the clear) with its own words, whoever stored them; a value of any other type, which is
// never read, with this engine's.
static void ProtectStored(CRegKey& key, ICredentialProtection* protection, const char* name,
                          const std::string& value) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.ReadValue(name, type, data) && type != kRegBinary) {
        WriteCredential(key, protection, name, type == kRegSz ? UpToZero(data) : value);
    }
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
static_assert(sizeof(kSettingRows) / sizeof(kSettingRows[0]) <= 32,
              "each row has one bit of the changed settings");

// True when the value was there and read into its field.
static bool ReadSetting(CRegKey& key, ICredentialProtection* protection, const SettingRow& row,
                        ZimblerSettings& settings) {
    switch (row.type) {
        case SettingType::Text:
            return ReadText(key, row.name, settings.*row.text);
        case SettingType::Number:
            return ReadInt(key, row.name, settings.*row.number);
        case SettingType::Credential:
            return ReadCredential(key, protection, row.name, settings.*row.text);
    }
    return false;
}

static bool WriteSetting(CRegKey& key, ICredentialProtection* protection, const SettingRow& row,
                         const ZimblerSettings& settings) {
    switch (row.type) {
        case SettingType::Text:
            return key.WriteString(row.name, settings.*row.text) != 0;
        case SettingType::Number:
            return key.WriteDword(row.name, uint32_t(settings.*row.number)) != 0;
        case SettingType::Credential:
            return WriteCredential(key, protection, row.name, settings.*row.text);
    }
    return false;
}

uint32_t ChangedSettings(const ZimblerSettings& before, const ZimblerSettings& after) {
    uint32_t changed = 0;
    for (int i = 0; i < kSettingRowCount; ++i) {
        const SettingRow& row = kSettingRows[i];
        const bool differs = row.type == SettingType::Number
                                 ? before.*row.number != after.*row.number
                                 : before.*row.text != after.*row.text;
        if (row.saved && differs) {
            changed |= 1u << i;
        }
    }
    return changed;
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
    const ZimblerSettings before = m_state.settings;
    m_state.settings = settings;
    m_state.settings.enabled = enabled;
    m_changedSettings |= ChangedSettings(before, m_state.settings);
}

std::vector<DirEntry> CZimbler::GetDirectories() {
    CLockGuard hold(m_lock);
    return m_directories;
}

static bool SameDirectories(const std::vector<DirEntry>& a, const std::vector<DirEntry>& b) {
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](const DirEntry& x, const DirEntry& y) {
            return x.exclude == y.exclude && std::strncmp(x.path, y.path, sizeof(x.path)) == 0;
        });
}

void CZimbler::SetDirectories(const std::vector<DirEntry>& directories) {
    CLockGuard hold(m_lock);
    if (!SameDirectories(m_directories, directories)) {
        m_directories = directories;
        m_directoriesChanged = true;
    }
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
        uint32_t read = 0;
        for (int i = 0; i < kSettingRowCount; ++i) {
            if (ReadSetting(key, m_platform.credentials, kSettingRows[i], settings)) {
                read |= 1u << i;
            }
        }
        // A whole address in the Server box has a value of its own (see SaveSettings); only one
        // that the Server box would take is used.
        std::string address, server;
        if (ReadText(key, "submitaddress", address) && !address.empty() &&
            ParseServer(address, server) && server.find("://") != std::string::npos) {
            settings.submitHost = server;
        }
        debugOverride = settings.debugOverride;
        {
            CLockGuard protocol(m_protocolLock);
            CLockGuard hold(m_settingsLock);
            m_state.settings = settings;
            // What was read is what is stored: no change of this engine's is left in it.
            m_changedSettings &= ~read;
            if (!m_state.settings.submitHost.empty()) {
                AimAtServer();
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
    m_directoriesChanged = false;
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

// The 32-bit and the 64-bit player of one user may run at once and share these values: each
// engine writes only what it changed since it loaded or saved them (and a credential still
// stored in the clear), so the one saving last does not undo a change made in the other.
void CZimbler::SaveSettings() {
    Debug().Log(5, "CZimbler::SaveSettings", "Saving settings...");
    const std::string keyPath = GetRegistryKey();
    CRegKey key(m_platform.registry);
    // A key that is not there yet holds nothing another player changed: everything is written.
    bool everything = false;
    if (!key.Open(keyPath)) {
        everything = key.GetLastError() == kErrorFileNotFound;
        key.Create(keyPath);
    }
    ZimblerSettings settings;
    uint32_t changed = 0;
    {
        CLockGuard hold(m_settingsLock);
        settings = m_state.settings;
        changed = m_changedSettings;
    }
    uint32_t written = 0;
    for (int i = 0; i < kSettingRowCount; ++i) {
        const SettingRow& row = kSettingRows[i];
        if (!row.saved) {
            continue;
        }
        if (everything || (changed & (1u << i))) {
            if (WriteSetting(key, m_platform.credentials, row, settings)) {
                written |= 1u << i;
            }
        } else if (row.type == SettingType::Credential) {
            ProtectStored(key, m_platform.credentials, row.name, settings.*row.text);
        }
    }
    {
        // A value that could not be written stays marked, for the next save.
        CLockGuard hold(m_settingsLock);
        m_changedSettings &= ~written;
    }
    // Written only once the Server box changed it: a value set by hand stays as it was. A whole
    // address goes to "submitaddress" and leaves "submithost" empty: earlier versions read
    // "submithost" as a host name for plain HTTP, and must not send plays there in the clear.
    if (m_serverChosen) {
        const bool whole = settings.submitHost.find("://") != std::string::npos;
        if (key.WriteString("submithost", whole ? std::string() : settings.submitHost) &&
            key.WriteString("submitaddress", whole ? settings.submitHost : std::string())) {
            m_serverChosen = 0;
        }
    }
    bool directoriesChanged = false;
    {
        CLockGuard hold(m_lock);
        directoriesChanged = m_directoriesChanged;
    }
    if (everything || directoriesChanged) {
        WriteDirectoryList(key);
    }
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
    written = key.WriteDword("includedircount", uint32_t(m_directories.size())) && written;
    // A list not stored whole is written again at the next save.
    m_directoriesChanged = !written;
    return written;
}
