// COwnedHandle: a Windows handle that closes itself, so no early return can leak it.
#pragma once

#include <utility>

// `Close` is called once for a handle other than null when the owner goes or is reset.
template <typename Handle, auto Close>
class COwnedHandle {
  public:
    COwnedHandle() = default;
    explicit COwnedHandle(Handle handle) : m_handle(handle) {}
    ~COwnedHandle() { Reset(); }
    COwnedHandle(const COwnedHandle&) = delete;
    COwnedHandle& operator=(const COwnedHandle&) = delete;
    COwnedHandle(COwnedHandle&& other) noexcept
        : m_handle(std::exchange(other.m_handle, Handle())) {}
    COwnedHandle& operator=(COwnedHandle&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.m_handle, Handle()));
        }
        return *this;
    }

    Handle Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != Handle(); }
    // For calls that hand out a handle through a pointer; closes what was held first.
    Handle* Put() {
        Reset();
        return &m_handle;
    }
    void Reset(Handle handle = Handle()) {
        if (m_handle != Handle()) {
            Close(m_handle);
        }
        m_handle = handle;
    }

  private:
    Handle m_handle = Handle();
};
