// A module source for tests: every module's version resource is one resource of the fixture
// compiled from unit/fixtures/version.rc.
#pragma once

#include <VersionResource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ModuleSource.h"
#include "support/ResourceFile.h"

class CFixtureModule : public IModuleSource {
  public:
    explicit CFixtureModule(uint16_t id = 1) : m_id(id) {}
    bool GetModulePath(ModuleHandle, std::string& path) override {
        path = "C:\\Program Files\\Harkvale\\wmp_zimbler.dll";
        return m_pathWorks;
    }
    bool GetVersionResource(ModuleHandle, std::vector<uint8_t>& bytes) override {
        ++m_reads;
        bytes = FindResourceData(kVersionResourceFile, sizeof(kVersionResourceFile), 16, m_id);
        return !bytes.empty();
    }

    uint16_t m_id;
    bool m_pathWorks = true;
    int m_reads = 0;
};
