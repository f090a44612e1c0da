// The process-wide file system selection.
#include "core/FileSystem.h"

#include <atomic>

namespace {

// Null means the platform's file system is used; atomic, so threads may read it while
// SetFileSystem stores one.
std::atomic<IFileSystem*> g_fileSystem{nullptr};

}  // namespace

IFileSystem& FileSystem() {
    // Loaded once, so the null test and the returned reference use the same pointer.
    IFileSystem* installed = g_fileSystem.load();
    return installed ? *installed : PlatformFileSystem();
}

void SetFileSystem(IFileSystem* fileSystem) {
    g_fileSystem.store(fileSystem);
}
