// A file system that fails on purpose: every step that changes the disk (open for writing, write,
// flush, replace, move, delete) is counted as a call of the fault plan ("file.Open",
// "file.Write", ...), and the armed one fails. Reading fails only where `failReads` is set
// ("file.OpenRead", "file.Read"). A write that fails as the armed call puts half of its bytes on
// disk first, as a process dying in it would. Files still open are counted.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "core/FileSystem.h"
#include "support/Faults.h"

class CFaultyFileSystem : public IFileSystem {
  public:
    enum class Mode { FailOnce, Crash };

    // Its own plan: the `failAtStep`th disk-changing step fails (Crash: and every later one).
    CFaultyFileSystem(int failAtStep, Mode mode)
        : m_real(PlatformFileSystem()), m_faults(&m_ownFaults) {
        m_ownFaults.Arm("", failAtStep,
                        mode == Mode::Crash ? CFaults::Mode::FromThenOn : CFaults::Mode::Once);
    }
    // A plan shared with other fakes. Without `sync`, a flush that does not fail returns without
    // waiting for the disk: for tests of the calls, not of what survives a power cut.
    explicit CFaultyFileSystem(CFaults& faults, bool sync = true)
        : m_real(PlatformFileSystem()), m_faults(&faults), m_sync(sync) {}

    // Steps counted so far (also those after the failure), and whether any failed.
    int Steps() { return m_faults->Calls(""); }
    bool Failed() { return m_faults->Failures() > 0; }

    // Whether opening for reading and reading are fault points too.
    bool failReads = false;
    int OpenFiles() const { return m_openFiles; }

    std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) override {
        if (mode != FileMode::Read && m_faults->Fails("file.Open")) {
            return nullptr;
        }
        if (mode == FileMode::Read && failReads && m_faults->Fails("file.OpenRead")) {
            return nullptr;
        }
        std::unique_ptr<IFile> file = m_real.Open(path, mode);
        if (!file) {
            return nullptr;
        }
        return std::unique_ptr<IFile>(new CFaultyFile(*this, std::move(file)));
    }
    bool Replace(const std::string& source, const std::string& target) override {
        return !m_faults->Fails("file.Replace") && m_real.Replace(source, target);
    }
    bool Move(const std::string& source, const std::string& target) override {
        return !m_faults->Fails("file.Move") && m_real.Move(source, target);
    }
    bool Delete(const std::string& path) override {
        return !m_faults->Fails("file.Delete") && m_real.Delete(path);
    }
    bool CreateFolder(const std::string& path) override {
        return !m_faults->Fails("file.CreateFolder") && m_real.CreateFolder(path);
    }
    bool Exists(const std::string& path) override { return m_real.Exists(path); }
    int64_t Size(const std::string& path) override { return m_real.Size(path); }
    bool MakeWritable(const std::string& path) override { return m_real.MakeWritable(path); }

  private:
    class CFaultyFile : public IFile {
      public:
        CFaultyFile(CFaultyFileSystem& owner, std::unique_ptr<IFile> file)
            : m_owner(owner), m_file(std::move(file)) {
            ++m_owner.m_openFiles;
        }
        ~CFaultyFile() override { --m_owner.m_openFiles; }
        std::size_t Read(void* buffer, std::size_t size) override {
            if (m_owner.failReads && m_owner.m_faults->Fails("file.Read")) {
                return 0;
            }
            return m_file->Read(buffer, size);
        }
        bool Write(const void* data, std::size_t size) override {
            bool armedCall = false;
            if (m_owner.m_faults->Fails("file.Write", &armedCall)) {
                if (armedCall) {
                    m_file->Write(data, size / 2);
                }
                return false;
            }
            return m_file->Write(data, size);
        }
        bool Flush() override {
            return !m_owner.m_faults->Fails("file.Flush") && (!m_owner.m_sync || m_file->Flush());
        }
        bool SeekToEnd() override { return m_file->SeekToEnd(); }

      private:
        CFaultyFileSystem& m_owner;
        std::unique_ptr<IFile> m_file;
    };

    IFileSystem& m_real;
    CFaults m_ownFaults;
    CFaults* m_faults;
    bool m_sync = true;
    std::atomic<int> m_openFiles{0};
};

// A file system on which every existing file refuses to be opened for reading, or opens and then
// fails its reads.
class CUnreadableFileSystem : public CFaultyFileSystem {
  public:
    explicit CUnreadableFileSystem(bool opens = false)
        : CFaultyFileSystem(1 << 30, Mode::FailOnce), m_opens(opens) {}
    std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) override {
        if (mode != FileMode::Read) {
            return CFaultyFileSystem::Open(path, mode);
        }
        if (!m_opens || !Exists(path)) {
            return nullptr;
        }
        return std::unique_ptr<IFile>(new CFailingReads);
    }

  private:
    class CFailingReads : public IFile {
      public:
        std::size_t Read(void*, std::size_t) override { return 0; }
        bool Write(const void*, std::size_t) override { return false; }
        bool Flush() override { return false; }
        bool SeekToEnd() override { return false; }
    };
    bool m_opens;
};

// A folder where nothing can be created or changed (a folder under Program Files, as a standard
// user sees it); files elsewhere, and reading anywhere, work.
class CReadOnlyFolderFileSystem : public CFaultyFileSystem {
  public:
    explicit CReadOnlyFolderFileSystem(std::string folder)
        : CFaultyFileSystem(1 << 30, Mode::FailOnce), m_folder(std::move(folder)) {}
    std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) override {
        if (mode != FileMode::Read && Inside(path)) {
            return nullptr;
        }
        return CFaultyFileSystem::Open(path, mode);
    }
    bool Replace(const std::string& source, const std::string& target) override {
        return !Inside(target) && CFaultyFileSystem::Replace(source, target);
    }
    bool Move(const std::string& source, const std::string& target) override {
        return !Inside(source) && !Inside(target) && CFaultyFileSystem::Move(source, target);
    }
    bool Delete(const std::string& path) override {
        return !Inside(path) && CFaultyFileSystem::Delete(path);
    }
    bool CreateFolder(const std::string& path) override {
        return !Inside(path) && CFaultyFileSystem::CreateFolder(path);
    }

  private:
    bool Inside(const std::string& path) const {
        return path.compare(0, m_folder.size(), m_folder) == 0;
    }
    std::string m_folder;
};

// Installs a file system for the life of a test.
class CScopedFileSystem {
  public:
    explicit CScopedFileSystem(IFileSystem& fileSystem) { SetFileSystem(&fileSystem); }
    ~CScopedFileSystem() { SetFileSystem(nullptr); }
};
