// The started engine of the ui tests and readers of its registry key.
#include "UiFixture.h"

#include <shlwapi.h>
#include <wincrypt.h>

#include <cstring>

#include "win32/Win32Handles.h"

const char kUiRegistryKey[] = "Software\\Harkvale\\UI Test\\";
const char kSecretDigest[] = "5eb65d433a752f20d1da4eb86c784c8a";

namespace {

// Takes the real adapters' seams and swaps only the questions for the recording one.
CPlatform UiPlatform(CWin32Platform& adapters, CRecordingQuestions& questions) {
    CPlatform platform = adapters.Seams(&Harkvale());
    platform.questions = &questions;
    return platform;
}

void WriteDword(HKEY key, const char* name, DWORD value) {
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

void WriteText(HKEY key, const char* name, const char* text) {
    // The length includes the terminating zero that REG_SZ data carries.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>(std::strlen(text) + 1));
}

}  // namespace

// m_adapters and m_questions are declared before m_engine, so they are already constructed when
// UiPlatform reads them here.
CUiFixture::CUiFixture(bool account) : m_engine(UiPlatform(m_adapters, m_questions)) {
    // The whole key is deleted first, so each fixture starts from only the values written below.
    SHDeleteKeyA(HKEY_CURRENT_USER, kUiRegistryKey);
    COwnedKey owned;
    RegCreateKeyExA(HKEY_CURRENT_USER, kUiRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    owned.Put(), nullptr);
    const HKEY key = owned.Get();
    // Plays stay in the cache and handshakes go to this machine, where nobody answers them.
    WriteText(key, "submithost", "127.0.0.1");
    WriteDword(key, "forcecache", 1);
    if (account) {
        WriteText(key, "username", "alice");
        WriteText(key, "password", kSecretDigest);  // an older version's plain value
    }
    owned.Reset();

    char current[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, current);
    m_workingDir = std::string(current) + "\\ui-work\\";
    // When the folder already exists the call fails and the folder is reused.
    CreateDirectoryA(m_workingDir.c_str(), nullptr);
    std::string appData;
    const CPlatform seams = m_adapters.Seams(&Harkvale());
    if (seams.system && seams.system->GetLocalAppDataFolder(appData)) {
        // The subfolder is chosen by pointer size: 64-bit builds use one of their own.
        m_dataDir = appData + (sizeof(void*) == 8 ? "\\Harkvale\\x64\\" : "\\Harkvale\\");
        // Deleting the cache file starts each fixture with an empty cache; skipped when the local
        // app data folder is unknown.
        DeleteFileA((m_dataDir + "harkvale.99.cache").c_str());
    }
    m_engine.StartZimbling(m_workingDir, GetModuleHandleA(nullptr));
}

CUiFixture::~CUiFixture() {
    // Zimbling is stopped before the engine shuts down, the reverse of the constructor's start.
    m_engine.StopZimbling();
    m_engine.Shutdown();
}

HWND CUiFixture::OpenConfig() {
    m_engine.Config();
    // 100 ms of pumping lets the dialog handle its first messages before its window is fetched.
    Pump(100);
    return Harkvale().GetWindow();
}

StoredValue ReadStored(const std::string& name) {
    StoredValue value;
    COwnedKey owned;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kUiRegistryKey, 0, KEY_READ, owned.Put()) != ERROR_SUCCESS)
        return value;
    const HKEY key = owned.Get();
    DWORD size = 0;
    // The first query, with a null buffer, only asks for the size; the second fills the buffer,
    // and the resize after it keeps the size actually returned.
    if (RegQueryValueExA(key, name.c_str(), nullptr, &value.type, nullptr, &size) ==
        ERROR_SUCCESS) {
        value.bytes.resize(size);
        value.present = RegQueryValueExA(key, name.c_str(), nullptr, &value.type,
                                         value.bytes.data(), &size) == ERROR_SUCCESS;
        value.bytes.resize(size);
    }
    return value;
}

DWORD StoredDword(const std::string& name, DWORD missing) {
    StoredValue value = ReadStored(name);
    // Only a present REG_DWORD of exactly four bytes counts; anything else gives `missing`,
    // 0xFFFFFFFF by default.
    if (!value.present || value.type != REG_DWORD || value.bytes.size() != 4)
        return missing;
    DWORD result;
    std::memcpy(&result, value.bytes.data(), 4);
    return result;
}

std::string StoredText(const std::string& name) {
    StoredValue value = ReadStored(name);
    if (!value.present || value.type != REG_SZ)
        return "<not text>";
    // strnlen stops at the stored terminator or the first zero inside, and bounds the read when
    // there is none.
    return std::string(
        reinterpret_cast<const char*>(value.bytes.data()),
        strnlen(reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size()));
}

std::string Unprotected(const StoredValue& value) {
    if (!value.present || value.type != REG_BINARY)
        return "";
    DATA_BLOB sealed = {static_cast<DWORD>(value.bytes.size()),
                        const_cast<BYTE*>(value.bytes.data())};
    DATA_BLOB plain = {};
    // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of prompting; a failure gives the same
    // empty string as a value that is not binary.
    if (!CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &plain))
        return "";
    std::string text(reinterpret_cast<const char*>(plain.pbData),
                     strnlen(reinterpret_cast<const char*>(plain.pbData), plain.cbData));
    // The plain buffer is allocated by CryptUnprotectData and must be released with LocalFree.
    LocalFree(plain.pbData);
    return text;
}
