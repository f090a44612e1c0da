// The plug-in's registration, written as code:
//   HKCR\CLSID                                        kept
//   HKCR\CLSID\{class id}                             removed whole, then written:
//       (default) "Wmp_zimbler Class"
//       InprocServer32: (default) module path, ThreadingModel "Apartment"
//   HKLM\SOFTWARE\Microsoft\MediaPlayer\UIPlugins     kept, with each key above it
//   HKLM\...\UIPlugins\{class id}                     removed whole, then written:
//       FriendlyName, Description (res:// texts of the string table), Capabilities 0xE0000001
#include "plugin/PluginRegistration.h"

#include <shlwapi.h>

#include <string>

#include "win32/Win32Handles.h"

namespace {

const wchar_t kClassesKey[] = L"CLSID";
const wchar_t kClassKey[] = L"CLSID\\{E7C0F450-9B76-4481-B3DF-B3447B383762}";
const wchar_t kInprocServerKey[] = L"CLSID\\{E7C0F450-9B76-4481-B3DF-B3447B383762}\\InprocServer32";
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

// Deletes the key with all its subkeys; a key that is not there is no failure.
LONG RemoveKey(HKEY root, const wchar_t* path) {
    DWORD error = SHDeleteKeyW(root, path);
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

LONG WriteClassKey(const std::wstring& modulePath) {
    LONG error = KeepKey(HKEY_CLASSES_ROOT, kClassesKey);
    if (error == ERROR_SUCCESS) {
        error = RemoveKey(HKEY_CLASSES_ROOT, kClassKey);
    }
    COwnedKey classKey;
    COwnedKey serverKey;
    if (error == ERROR_SUCCESS) {
        error = CreateKey(HKEY_CLASSES_ROOT, kClassKey, classKey);
    }
    if (error == ERROR_SUCCESS) {
        error = SetText(classKey.Get(), nullptr, L"Wmp_zimbler Class");
    }
    if (error == ERROR_SUCCESS) {
        error = CreateKey(HKEY_CLASSES_ROOT, kInprocServerKey, serverKey);
    }
    if (error == ERROR_SUCCESS) {
        error = SetText(serverKey.Get(), nullptr, modulePath);
    }
    if (error == ERROR_SUCCESS) {
        error = SetText(serverKey.Get(), L"ThreadingModel", L"Apartment");
    }
    return error;
}

LONG WriteUiPluginKey() {
    LONG error = KeepKey(HKEY_LOCAL_MACHINE, kUiPluginsKey);
    if (error == ERROR_SUCCESS) {
        error = RemoveKey(HKEY_LOCAL_MACHINE, kUiPluginKey);
    }
    COwnedKey pluginKey;
    if (error == ERROR_SUCCESS) {
        error = CreateKey(HKEY_LOCAL_MACHINE, kUiPluginKey, pluginKey);
    }
    if (error == ERROR_SUCCESS) {
        error = SetText(pluginKey.Get(), L"FriendlyName", L"res://wmp_zimbler.dll/RT_STRING/#102");
    }
    if (error == ERROR_SUCCESS) {
        error = SetText(pluginKey.Get(), L"Description", L"res://wmp_zimbler.dll/RT_STRING/#103");
    }
    if (error == ERROR_SUCCESS) {
        error = SetNumber(pluginKey.Get(), L"Capabilities", kCapabilities);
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
    LONG error = WriteClassKey(std::wstring(path, length));
    if (error == ERROR_SUCCESS) {
        error = WriteUiPluginKey();
    }
    return HRESULT_FROM_WIN32(error);
}

void UnregisterPlugin() {
    RemoveKey(HKEY_CLASSES_ROOT, kClassKey);
    RemoveKey(HKEY_LOCAL_MACHINE, kUiPluginKey);
}
