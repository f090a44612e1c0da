// IWMPPluginUI, the interface through which the player drives a UI plug-in, and the class id of
// our plug-in. The player's other interfaces come from <wmp.h>, which lacks this one.
#pragma once

#include <windows.h>
#include <wmp.h>

// {4C5E8F9F-AD3E-4BF9-9753-FCD30D6D38DD}
inline const IID IID_IWMPPluginUI = {
    0x4c5e8f9f, 0xad3e, 0x4bf9, {0x97, 0x53, 0xfc, 0xd3, 0x0d, 0x6d, 0x38, 0xdd}};

// {E7C0F450-9B76-4481-B3DF-B3447B383762}
inline const CLSID CLSID_Wmp_zimbler = {
    0xe7c0f450, 0x9b76, 0x4481, {0xb3, 0xdf, 0xb3, 0x44, 0x7b, 0x38, 0x37, 0x62}};

// The methods in the player's slot order, after IUnknown's three.
struct IWMPPluginUI : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetCore(IWMPCore* core) = 0;
    virtual HRESULT STDMETHODCALLTYPE Create(HWND parent, HWND* window) = 0;
    virtual HRESULT STDMETHODCALLTYPE Destroy() = 0;
    virtual HRESULT STDMETHODCALLTYPE DisplayPropertyPage(HWND parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProperty(const WCHAR* name, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetProperty(const WCHAR* name, const VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG* message) = 0;
};
