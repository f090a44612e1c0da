// The file seam on POSIX, for the native builds: fsync for flushing, rename for replacing.
#include "core/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace {

// The core writes Windows paths; here a backslash separates folders as well.
std::string NativePath(std::string path) {
    // Backslashes become slashes in a copy of the path, so "Music\\Plays\\a.txt" opens as
    // "Music/Plays/a.txt"; slashes already present stay as they are.
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return path;
}

// Owns one open descriptor, which the destructor closes, so each descriptor must be handed to only
// one CPosixFile.
class CPosixFile : public IFile {
  public:
    explicit CPosixFile(int fd) : m_fd(fd) {}
    ~CPosixFile() override { close(m_fd); }

    // A single read may return fewer bytes than asked, so this loops until the buffer is full,
    // retrying on EINTR. It stops at end of file (0) or on an error, and returns the bytes
    // gathered, so a short count means either one.
    std::size_t Read(void* buffer, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = read(m_fd, static_cast<char*>(buffer) + done, size - done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

    // Loops until every byte is written, retrying on EINTR. A zero or failed write returns false
    // rather than spinning; bytes written before that stay in the file.
    bool Write(const void* data, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t put = write(m_fd, static_cast<const char*>(data) + done, size - done);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(put);
        }
        return true;
    }

    // fsync pushes the file's data to storage, not only to kernel buffers.
    bool Flush() override { return fsync(m_fd) == 0; }
    bool SeekToEnd() override { return lseek(m_fd, 0, SEEK_END) != -1; }
    int64_t Size() override {
        struct stat info;
        // -1 when fstat fails.
        return fstat(m_fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
    }

  private:
    int m_fd;
};

// Makes a finished rename durable: the folder entry itself is flushed.
void FlushFolderOf(const std::string& path) {
    // The folder is the text before the last slash: "/data/a.txt" gives "/data", "/a.txt" gives
    // "/", and "a.txt" gives ".". If the folder cannot be opened, the rename stands and only the
    // flush is skipped.
    const std::string::size_type slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

class CPosixFileSystem : public IFileSystem {
  public:
    std::unique_ptr<IFile> Open(const std::string& path, FileMode mode) override {
        int flags = O_RDONLY;
        // Create truncates an existing file and Append keeps it. Both create a missing file with
        // mode 0644 (less the umask); every other mode opens read-only.
        if (mode == FileMode::Create) {
            flags = O_WRONLY | O_CREAT | O_TRUNC;
        } else if (mode == FileMode::Append) {
            flags = O_WRONLY | O_CREAT | O_APPEND;
        }
        // O_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
        const int fd = open(NativePath(path).c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) {
            return nullptr;
        }
        std::unique_ptr<IFile> file(new (std::nothrow) CPosixFile(fd));
        // When the allocation fails, the descriptor is closed here, since no object owns it, and
        // the empty pointer reports the failure.
        if (!file) {
            close(fd);
        }
        return file;
    }

    bool Replace(const std::string& source, const std::string& target) override {
        const std::string to = NativePath(target);
        // rename swaps the target in one step when both names are on one file system; flushing the
        // folder then keeps the new name after a crash.
        if (rename(NativePath(source).c_str(), to.c_str()) != 0) {
            return false;
        }
        FlushFolderOf(to);
        return true;
    }

    bool Move(const std::string& source, const std::string& target) override {
        // A hard link refuses an existing target, which rename would replace.
        const std::string from = NativePath(source);
        // link works only within one file system. The source is unlinked only after the target
        // name exists, so the file always has at least one name.
        if (link(from.c_str(), NativePath(target).c_str()) != 0) {
            return false;
        }
        return unlink(from.c_str()) == 0;
    }

    // unlink refuses folders, so this deletes files only.
    bool Delete(const std::string& path) override { return unlink(NativePath(path).c_str()) == 0; }

    bool CreateFolder(const std::string& path) override {
        const std::string folder = NativePath(path);
        struct stat info;
        // errno is read only after mkdir has failed; a folder already present counts as success,
        // but a file of that name does not.
        return mkdir(folder.c_str(), 0755) == 0 ||
               (errno == EEXIST && stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
    }

    bool Exists(const std::string& path) override {
        struct stat info;
        // A folder at the path counts as not existing.
        return stat(NativePath(path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
    }

    int64_t Size(const std::string& path) override {
        struct stat info;
        // -1 for a missing path or a folder.
        if (stat(NativePath(path).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
            return -1;
        }
        return static_cast<int64_t>(info.st_size);
    }

    bool MakeWritable(const std::string& path) override {
        const std::string file = NativePath(path);
        struct stat info;
        // Only the owner's write bit is added, and only when it is missing; the other mode bits
        // are kept.
        return stat(file.c_str(), &info) == 0 &&
               ((info.st_mode & S_IWUSR) || chmod(file.c_str(), info.st_mode | S_IWUSR) == 0);
    }
};

}  // namespace

IFileSystem& PlatformFileSystem() {
    // Built on the first call (initialisation of a function-local static is thread-safe) and
    // shared by every caller until exit.
    static CPosixFileSystem fileSystem;
    return fileSystem;
}
