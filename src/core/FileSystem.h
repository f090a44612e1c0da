// The file seam: the few file operations the logs and the cache make, process-wide like Clock().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// An open file; destroying it closes it. Files are binary: bytes go to disk unchanged.
class IFile {
  public:
    virtual ~IFile() = default;
    // Reads up to `size` bytes; fewer only at the end of the file or on an error.
    virtual std::size_t Read(void* buffer, std::size_t size) = 0;
    // Writes all `size` bytes; false when any could not be written.
    virtual bool Write(const void* data, std::size_t size) = 0;
    // Forces what was written down to the disk.
    virtual bool Flush() = 0;
    virtual bool SeekToEnd() = 0;
    // The open file's size in bytes, or -1 when this file cannot tell (the caller then asks the
    // file system by path). Cheaper than a lookup by path.
    virtual int64_t Size() { return -1; }
};

enum class FileMode {
    Read,    // an existing file, from its start
    Create,  // a new empty file, replacing one of that name
    Append,  // an existing file or a new one, positioned at its end
};

// Paths are Windows paths in UTF-8, so that any user's folder can be named: a backslash separates
// folders (native builds read it as a slash).
// Files are shared for reading and writing with other openers.
class IFileSystem {
  public:
    virtual ~IFileSystem() = default;
    // nullptr when the file cannot be opened.
    virtual std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) = 0;
    // Puts `source` in the place of `target` in one step, replacing it if it exists; what is on
    // disk afterwards is either the old target or the whole source, never a mixture.
    virtual bool Replace(const std::string& source, const std::string& target) = 0;
    // Renames `source` to `target`; fails when `target` exists.
    virtual bool Move(const std::string& source, const std::string& target) = 0;
    virtual bool Delete(const std::string& path) = 0;
    // Creates the folder `path` in an existing one; true when the folder exists afterwards.
    virtual bool CreateFolder(const std::string& path) = 0;
    // True when a file (not a folder) exists at `path`.
    virtual bool Exists(const std::string& path) = 0;
    // The size in bytes, or -1 when the file does not exist or cannot be examined.
    virtual int64_t Size(const std::string& path) = 0;
    // Clears a file's read-only mark, which keeps it from being removed or replaced; true when it
    // is writable afterwards. A file system without such marks has nothing to do.
    virtual bool MakeWritable(const std::string& /*path*/) { return true; }
};

// The process-wide file system: the platform's unless a test installed another.
IFileSystem& FileSystem();
// Installs `fileSystem` for the whole process; nullptr puts the platform's back.
void SetFileSystem(IFileSystem* fileSystem);
// The platform's file system (src/native or src/win32).
IFileSystem& PlatformFileSystem();
