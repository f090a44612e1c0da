// CModuleVersion: the version resource of a module (file version, private build, fixed info).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ModuleSource.h"

// The fixed file information of a version resource (VS_FIXEDFILEINFO, 52 bytes).
struct FixedFileInfo {
    uint32_t signature;
    uint32_t structVersion;
    uint32_t fileVersionMS;
    uint32_t fileVersionLS;
    uint32_t productVersionMS;
    uint32_t productVersionLS;
    uint32_t fileFlagsMask;
    uint32_t fileFlags;
    uint32_t fileOS;
    uint32_t fileType;
    uint32_t fileSubtype;
    uint32_t fileDateMS;
    uint32_t fileDateLS;
};
static_assert(sizeof(FixedFileInfo) == 52, "fixed file information is 52 bytes");

class CModuleVersion {
  public:
    explicit CModuleVersion(IModuleSource* source) : m_source(source) {}
    virtual ~CModuleVersion() = default;

    // Stores `module` when given, then reads its version resource; without a module nothing is
    // read. Each step that fails keeps what was read before it.
    void Init(ModuleHandle module);
    std::string GetFileVersion() const { return m_fileVersion; }
    std::string GetPrivateBuild() const { return m_privateBuild; }
    std::string GetModulePath() const { return m_modulePath; }
    const FixedFileInfo& GetFixedInfo() const { return m_fixedInfo; }
    // Language in the low 16 bits, code page in the high 16 bits; 0 until read.
    uint32_t GetTranslation() const { return m_translation; }

    // Finds the value at `subBlock` ("\", "\VarFileInfo\Translation",
    // "\StringFileInfo\040904b0\FileVersion") in the bytes of a version resource, as
    // VerQueryValueA would: the value's bytes (for text, without the terminator).
    static bool QueryValue(const std::vector<uint8_t>& resource, const std::string& subBlock,
                           std::vector<uint8_t>& value, bool& isText);

  private:
    IModuleSource* m_source;
    std::string m_modulePath;
    std::string m_fileVersion;
    std::string m_privateBuild;
    FixedFileInfo m_fixedInfo = {};
    uint32_t m_translation = 0;
    ModuleHandle m_module = nullptr;
};
