// The plug-in's registration, written as code:
//   HKLM\Software\Classes\CLSID                       kept
//   HKLM\Software\Classes\CLSID\{class id}            removed whole, then written:
//       (default) "Wmp_zimbler Class"
//       InprocServer32: (default) module path, ThreadingModel "Apartment"
//   HKLM\SOFTWARE\Microsoft\MediaPlayer\UIPlugins     kept, with each key above it
//   HKLM\...\UIPlugins\{class id}                     removed whole, then written:
//       FriendlyName, Description (res:// texts of the string table), Capabilities 0xE0000001
// The class goes into HKLM\Software\Classes itself, not through HKEY_CLASSES_ROOT: a write there
// may land in the registering administrator's own HKCU\Software\Classes, where no other user's
// player would find it.
#include "plugin/PluginRegistration.h"

#include <shlwapi.h>

#include <string>

#include "win32/Win32Handles.h"

namespace {

const wchar_t kClassesKey[] = L"Software\\Classes\\CLSID";
const wchar_t kClassKey[] = L"Software\\Classes\\CLSID\\{E7C0F450-9B76-4481-B3DF-B3447B383762}";
const wchar_t kInprocServerKey[] =
    L"Software\\Classes\\CLSID\\{E7C0F450-9B76-4481-B3DF-B3447B383762}\\InprocServer32";
const wchar_t kUiPluginsKey[] = L"SOFTWARE\\Microsoft\\MediaPlayer\\UIPlugins";
const wchar_t kUiPluginKey[] =
    L"SOFTWARE\\Microsoft\\MediaPlayer\\UIPlugins\\{E7C0F450-9B76-4481-B3DF-B3447B383762}";

// A background plug-in (0x1) with a property page (0x80000000), enabled when installed
// (0x40000000), whose property page opens on its first start (0x20000000).
const DWORD kCapabilities = 0xE0000001;

LONG CreateKey(HKEY root, const wchar_t* path, COwnedKey& key) {
    return RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                           key.Put(), nullptr);
}

LONG KeepKey(HKEY root, const wchar_t* path) {
    COwnedKey key;
    return CreateKey(root, path, key);
}

// Deletes the key with all its subkeys through `remove`; a key that is not there is no failure.
LONG RemoveKey(HKEY root, const wchar_t* path, KeyRemover remove = SHDeleteKeyW) {
    DWORD error = remove(root, path);
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<LONG>(error);
}

LONG SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LONG SetNumber(HKEY key, const wchar_t* name, DWORD number) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                          sizeof(number));
}

// One key the registration writes: the key above it that is kept (created when missing), the key
// itself, removed whole first and by UnregisterPlugin, and its values.
struct RegistrationValue {
    const wchar_t* name;  // null for the key's default value
    DWORD type;           // REG_SZ or REG_DWORD
    const wchar_t* text;  // null for the module's path
    DWORD number;
};

struct RegistrationKey {
    HKEY root;
    const wchar_t* kept;
    const wchar_t* removed;
    // Written into `removed`, or into its subkey `subkey` when that is not null.
    const wchar_t* subkey;
    RegistrationValue values[3];
};

const RegistrationKey kRegistration[] = {
    {HKEY_LOCAL_MACHINE,
     kClassesKey,
     kClassKey,
     nullptr,
     {{nullptr, REG_SZ, L"Wmp_zimbler Class", 0}}},
    {HKEY_LOCAL_MACHINE,
     nullptr,
     nullptr,
     kInprocServerKey,
     {{nullptr, REG_SZ, nullptr, 0}, {L"ThreadingModel", REG_SZ, L"Apartment", 0}}},
    {HKEY_LOCAL_MACHINE,
     kUiPluginsKey,
     kUiPluginKey,
     nullptr,
     {{L"FriendlyName", REG_SZ, L"res://wmp_zimbler.dll/RT_STRING/#102", 0},
      {L"Description", REG_SZ, L"res://wmp_zimbler.dll/RT_STRING/#103", 0},
      {L"Capabilities", REG_DWORD, nullptr, kCapabilities}}},
};

LONG WriteKey(const RegistrationKey& entry, const std::wstring& modulePath) {
    LONG error = ERROR_SUCCESS;
    if (entry.kept) {
        error = KeepKey(entry.root, entry.kept);
    }
    if (error == ERROR_SUCCESS && entry.removed) {
        error = RemoveKey(entry.root, entry.removed);
    }
    COwnedKey key;
    if (error == ERROR_SUCCESS) {
        error = CreateKey(entry.root, entry.subkey ? entry.subkey : entry.removed, key);
    }
    for (const RegistrationValue& value : entry.values) {
        if (error != ERROR_SUCCESS || value.type == REG_NONE) {
            break;
        }
        error = value.type == REG_DWORD
                    ? SetNumber(key.Get(), value.name, value.number)
                    : SetText(key.Get(), value.name, value.text ? value.text : modulePath);
    }
    return error;
}

}  // namespace

HRESULT RegisterPlugin(HMODULE module) {
    wchar_t path[1024];
    DWORD length = GetModuleFileNameW(module, path, 1024);
    if (length == 0 || length >= 1024) {
        return length == 0 ? HRESULT_FROM_WIN32(GetLastError())
                           : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    const std::wstring modulePath(path, length);
    LONG error = ERROR_SUCCESS;
    for (const RegistrationKey& entry : kRegistration) {
        if (error == ERROR_SUCCESS) {
            error = WriteKey(entry, modulePath);
        }
    }
    return HRESULT_FROM_WIN32(error);
}

HRESULT UnregisterPlugin(KeyRemover remove) {
    // Every key is tried; the first failure is the answer.
    LONG error = ERROR_SUCCESS;
    for (const RegistrationKey& entry : kRegistration) {
        if (entry.removed) {
            const LONG removed = RemoveKey(entry.root, entry.removed, remove);
            error = error == ERROR_SUCCESS ? removed : error;
        }
    }
    return HRESULT_FROM_WIN32(error);
}
