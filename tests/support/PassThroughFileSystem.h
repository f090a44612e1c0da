// The platform's file system for fakes that change only how files are opened (and what the opened
// files do): every other step goes to the disk as it is.
#pragma once

#include <cstdint>
#include <string>

#include "core/FileSystem.h"

class CPassThroughFileSystem : public IFileSystem {
  public:
    bool Replace(const std::string& source, const std::string& target) override {
        return PlatformFileSystem().Replace(source, target);
    }
    bool Move(const std::string& source, const std::string& target) override {
        return PlatformFileSystem().Move(source, target);
    }
    bool Delete(const std::string& path) override { return PlatformFileSystem().Delete(path); }
    bool CreateFolder(const std::string& path) override {
        return PlatformFileSystem().CreateFolder(path);
    }
    bool Exists(const std::string& path) override { return PlatformFileSystem().Exists(path); }
    int64_t Size(const std::string& path) override { return PlatformFileSystem().Size(path); }
    bool MakeWritable(const std::string& path) override {
        return PlatformFileSystem().MakeWritable(path);
    }
};
