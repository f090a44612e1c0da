// A file system that fails on purpose: every step that changes the disk (open for writing, write,
// flush, replace, move, delete) is counted, and the chosen step fails. In crash mode that step
// and every later one fail, as if the process had died there; a write that dies puts half of its
// bytes on disk first.
#pragma once

#include <memory>
#include <string>

#include "core/FileSystem.h"

class CFaultyFileSystem : public IFileSystem {
  public:
    enum class Mode { FailOnce, Crash };

    CFaultyFileSystem(int failAtStep, Mode mode)
        : m_real(PlatformFileSystem()), m_failAtStep(failAtStep), m_mode(mode) {}

    // Steps counted so far (also those after the failure).
    int Steps() const { return m_steps; }
    bool Failed() const { return m_steps >= m_failAtStep; }

    std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) override {
        if (mode != FileMode::Read && Fails()) {
            return nullptr;
        }
        std::unique_ptr<IFile> file = m_real.Open(path, mode);
        if (!file) {
            return nullptr;
        }
        return std::unique_ptr<IFile>(new CFaultyFile(*this, std::move(file)));
    }
    bool Replace(const std::string& source, const std::string& target) override {
        return !Fails() && m_real.Replace(source, target);
    }
    bool Move(const std::string& source, const std::string& target) override {
        return !Fails() && m_real.Move(source, target);
    }
    bool Delete(const std::string& path) override { return !Fails() && m_real.Delete(path); }
    bool Exists(const std::string& path) override { return m_real.Exists(path); }
    int64_t Size(const std::string& path) override { return m_real.Size(path); }

  private:
    class CFaultyFile : public IFile {
      public:
        CFaultyFile(CFaultyFileSystem& owner, std::unique_ptr<IFile> file)
            : m_owner(owner), m_file(std::move(file)) {}
        std::size_t Read(void* buffer, std::size_t size) override {
            return m_file->Read(buffer, size);
        }
        bool Write(const void* data, std::size_t size) override {
            if (m_owner.Fails()) {
                if (m_owner.m_steps == m_owner.m_failAtStep) {
                    m_file->Write(data, size / 2);
                }
                return false;
            }
            return m_file->Write(data, size);
        }
        bool Flush() override { return !m_owner.Fails() && m_file->Flush(); }
        bool SeekToEnd() override { return m_file->SeekToEnd(); }

      private:
        CFaultyFileSystem& m_owner;
        std::unique_ptr<IFile> m_file;
    };

    // Counts one step; true when it is to fail.
    bool Fails() {
        ++m_steps;
        return m_mode == Mode::Crash ? m_steps >= m_failAtStep : m_steps == m_failAtStep;
    }

    IFileSystem& m_real;
    int m_failAtStep;
    Mode m_mode;
    int m_steps = 0;
};

// Installs a file system for the life of a test.
class CScopedFileSystem {
  public:
    explicit CScopedFileSystem(IFileSystem& fileSystem) { SetFileSystem(&fileSystem); }
    ~CScopedFileSystem() { SetFileSystem(nullptr); }
};
