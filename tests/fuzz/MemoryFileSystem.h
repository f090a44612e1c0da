// A file system in memory for the fuzzers: each file is a string of bytes, so a run touches no
// disk and every input starts from the files it was given.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "core/FileSystem.h"

class CMemoryFileSystem : public IFileSystem {
  public:
    std::map<std::string, std::string> files;

    std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) override {
        if (mode == FileMode::Read && !files.count(path)) {
            return nullptr;
        }
        std::string& bytes = files[path];
        if (mode == FileMode::Create) {
            bytes.clear();
        }
        return std::unique_ptr<IFile>(new CMemoryFile(bytes, mode == FileMode::Append));
    }
    bool Replace(const std::string& source, const std::string& target) override {
        auto found = files.find(source);
        if (found == files.end()) {
            return false;
        }
        files[target] = found->second;
        files.erase(source);
        return true;
    }
    bool Move(const std::string& source, const std::string& target) override {
        return !files.count(target) && Replace(source, target);
    }
    bool Delete(const std::string& path) override { return files.erase(path) > 0; }
    bool CreateFolder(const std::string&) override { return true; }
    bool Exists(const std::string& path) override { return files.count(path) > 0; }
    int64_t Size(const std::string& path) override {
        auto found = files.find(path);
        return found == files.end() ? -1 : int64_t(found->second.size());
    }

  private:
    class CMemoryFile : public IFile {
      public:
        CMemoryFile(std::string& bytes, bool atEnd)
            : m_bytes(bytes), m_position(atEnd ? bytes.size() : 0) {}
        std::size_t Read(void* buffer, std::size_t size) override {
            const std::size_t left = m_bytes.size() - m_position;
            const std::size_t count = size < left ? size : left;
            std::memcpy(buffer, m_bytes.data() + m_position, count);
            m_position += count;
            return count;
        }
        bool Write(const void* data, std::size_t size) override {
            // The debug log writes a line per event: only the cache's files are kept whole.
            if (m_bytes.size() + size > (1u << 20)) {
                return true;
            }
            m_bytes.replace(m_position, size, static_cast<const char*>(data), size);
            m_position += size;
            return true;
        }
        bool Flush() override { return true; }
        bool SeekToEnd() override {
            m_position = m_bytes.size();
            return true;
        }

      private:
        std::string& m_bytes;
        std::size_t m_position;
    };
};

// Installs a file system for the life of the fuzzer.
class CInstalledFileSystem {
  public:
    explicit CInstalledFileSystem(IFileSystem& fileSystem) { SetFileSystem(&fileSystem); }
};
