// Owners for COM references and BSTRs, so no path forgets a Release or SysFreeString.
#pragma once

#include <windows.h>

// After windows.h, whose types it uses without including it.
#include <oleauto.h>

template <typename T>
class CComRef {
  public:
    CComRef() = default;
    ~CComRef() { Reset(); }
    CComRef(const CComRef&) = delete;
    CComRef& operator=(const CComRef&) = delete;

    T* operator->() const { return m_pointer; }
    T* Get() const { return m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }
    // Holds a reference of its own to `pointer` (AddRef), releasing what was held.
    void Hold(T* pointer) {
        if (pointer) {
            pointer->AddRef();
        }
        Reset();
        m_pointer = pointer;
    }
    // Gives the pointer up without releasing it: for what a failed call left in an out parameter.
    T* Detach() {
        T* pointer = m_pointer;
        m_pointer = nullptr;
        return pointer;
    }
    // For out parameters: releases what is held first.
    T** Receive() {
        Reset();
        return &m_pointer;
    }
    void Reset() {
        if (m_pointer) {
            m_pointer->Release();
            m_pointer = nullptr;
        }
    }

  private:
    T* m_pointer = nullptr;
};

class CBstr {
  public:
    CBstr() = default;
    explicit CBstr(const wchar_t* text) : m_text(SysAllocString(text)) {}
    ~CBstr() { SysFreeString(m_text); }
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;

    BSTR Get() const { return m_text; }
    BSTR* Receive() {
        SysFreeString(m_text);
        m_text = nullptr;
        return &m_text;
    }

  private:
    BSTR m_text = nullptr;
};
