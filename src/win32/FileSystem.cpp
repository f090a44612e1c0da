// The file seam on Win32: shared CreateFileW handles, FlushFileBuffers, and MoveFileExW with
// write-through for replacing a file in one step. Paths come as UTF-8 and go to the wide calls.
#include <windows.h>

#include <new>
#include <utility>

#include "core/FileSystem.h"
#include "win32/Utf8Text.h"
#include "win32/Win32Handles.h"
#include "win32/WinCalls.h"

namespace {

// Each object owns one handle for its whole life, and the handle is closed when the object goes.
class CWin32File : public IFile {
  public:
    explicit CWin32File(COwnedKernelHandle handle) : m_handle(std::move(handle)) {}

    std::size_t Read(void* buffer, std::size_t size) override {
        std::size_t done = 0;
        // ReadFile may return fewer bytes than asked, so reads repeat until the size is reached;
        // zero bytes means end of file. For example, asking 10000 bytes of a 4000-byte file
        // returns 4000.
        while (done < size) {
            DWORD got = 0;
            const DWORD want = static_cast<DWORD>(size - done);
            if (!g_winCalls.ReadFile(m_handle.Get(), static_cast<char*>(buffer) + done, want, &got,
                                     nullptr) ||
                got == 0) {
                break;
            }
            done += got;
        }
        return done;
    }

    bool Write(const void* data, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            DWORD put = 0;
            const DWORD want = static_cast<DWORD>(size - done);
            if (!g_winCalls.WriteFile(m_handle.Get(), static_cast<const char*>(data) + done, want,
                                      &put, nullptr) ||
                put == 0) {
                return false;
            }
            done += put;
        }
        return true;
    }

    bool Flush() override { return g_winCalls.FlushFileBuffers(m_handle.Get()) != 0; }

    bool SeekToEnd() override {
        LARGE_INTEGER zero{};
        // A zero distance from FILE_END puts the pointer at the end, so later writes append.
        return g_winCalls.SetFilePointerEx(m_handle.Get(), zero, nullptr, FILE_END) != 0;
    }

    int64_t Size() override {
        LARGE_INTEGER size{};
        // The result is -1 when the size cannot be read.
        return g_winCalls.GetFileSizeEx(m_handle.Get(), &size) ? static_cast<int64_t>(size.QuadPart)
                                                               : -1;
    }

  private:
    COwnedKernelHandle m_handle;
};

class CWin32FileSystem : public IFileSystem {
  public:
    std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) override {
        // Read is the default and opens an existing file only; Create makes or truncates the file,
        // and Append makes or opens it.
        DWORD access = GENERIC_READ;
        DWORD disposition = OPEN_EXISTING;
        if (mode == FileMode::Create) {
            access = GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
        } else if (mode == FileMode::Append) {
            access = GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
        }
        // Both sharing flags let other handles read and write the file while this one is open.
        HANDLE handle = g_winCalls.CreateFileW(Utf8ToWide(path).c_str(), access,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        COwnedKernelHandle owned(handle);
        // If the allocation fails, the constructor never runs, so owned still holds the handle and
        // closes it on return.
        std::unique_ptr<IFile> file(new (std::nothrow) CWin32File(std::move(owned)));
        if (!file) {
            return nullptr;
        }
        // A failed seek drops file, which closes the handle.
        if (mode == FileMode::Append && !file->SeekToEnd()) {
            return nullptr;
        }
        return file;
    }

    bool Replace(const std::string& source, const std::string& target) override {
        // An existing target is replaced, and write-through makes the call return only after the
        // move is flushed to disk.
        return g_winCalls.MoveFileExW(Utf8ToWide(source).c_str(), Utf8ToWide(target).c_str(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }

    bool Move(const std::string& source, const std::string& target) override {
        // Without flags, MoveFileW fails when the target exists.
        return g_winCalls.MoveFileW(Utf8ToWide(source).c_str(), Utf8ToWide(target).c_str()) != 0;
    }

    bool Delete(const std::string& path) override {
        return g_winCalls.DeleteFileW(Utf8ToWide(path).c_str()) != 0;
    }

    bool CreateFolder(const std::string& path) override {
        const std::wstring wide = Utf8ToWide(path);
        // CreateDirectoryW fails when the path already exists; an existing directory still counts
        // as success, but an existing file does not.
        if (g_winCalls.CreateDirectoryW(wide.c_str(), nullptr)) {
            return true;
        }
        const DWORD attributes = g_winCalls.GetFileAttributesW(wide.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    }

    bool Exists(const std::string& path) override {
        const DWORD attributes = g_winCalls.GetFileAttributesW(Utf8ToWide(path).c_str());
        // True only for a file; a directory at the path gives false.
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    }

    int64_t Size(const std::string& path) override {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!g_winCalls.GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard,
                                             &data) ||
            (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return -1;
        }
        // The two 32-bit halves are joined, so high 1 and low 0 give 4294967296.
        return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }

    bool MakeWritable(const std::string& path) override {
        const std::wstring wide = Utf8ToWide(path);
        const DWORD attributes = g_winCalls.GetFileAttributesW(wide.c_str());
        // An already writable file gives true without any call; otherwise only the read-only bit
        // is cleared, and the other attributes are kept.
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (!(attributes & FILE_ATTRIBUTE_READONLY) ||
                g_winCalls.SetFileAttributesW(wide.c_str(),
                                              attributes & ~FILE_ATTRIBUTE_READONLY) != 0);
    }
};

}  // namespace

IFileSystem& PlatformFileSystem() {
    // There is one instance for the process, built on first use.
    static CWin32FileSystem fileSystem;
    return fileSystem;
}
