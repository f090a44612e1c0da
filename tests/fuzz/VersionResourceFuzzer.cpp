// A module's version resource: any bytes, read as the plug-in reads its own at start-up, and
// queried at the paths the plug-in asks for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/ModuleVersion.h"

namespace {

// Stands in for the module the plug-in reads from: both calls report success, one with a fixed DLL
// path, the other with the fuzz input's bytes as the version resource.
class CBytesModule : public IModuleSource {
  public:
    std::vector<uint8_t> resource;
    bool GetModulePath(ModuleHandle, std::string& path) override {
        path = "C:\\Program Files\\Harkvale\\wmp_zimbler.dll";
        return true;
    }
    bool GetVersionResource(ModuleHandle, std::vector<uint8_t>& bytes) override {
        bytes = resource;
        return true;
    }
};

// Aborting turns a broken rule into a crash the fuzzer reports with its input.
void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CBytesModule module;
    module.resource.assign(data, data + size);
    CModuleVersion version(&module);
    version.Init(reinterpret_cast<ModuleHandle>(1));
    // Text read from the resource can never be longer than the bytes it came from.
    Require(version.GetFileVersion().size() <= size && version.GetPrivateBuild().size() <= size);

    // The plug-in's own queries, plus odd forms: a trailing separator, a doubled one and an empty
    // path.
    for (const char* path :
         {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\040904b0\\FileVersion",
          "\\StringFileInfo\\", "\\\\", ""}) {
        std::vector<uint8_t> value;
        bool isText = false;
        if (CModuleVersion::QueryValue(module.resource, path, value, isText)) {
            Require(value.size() <= size);
        }
    }
    return 0;
}
