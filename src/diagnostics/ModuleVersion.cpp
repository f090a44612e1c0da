// CModuleVersion: reads a module's version resource by walking its blocks directly.
#include "diagnostics/ModuleVersion.h"

#include <cstdio>
#include <cstring>

namespace {

// Reads a little-endian 16-bit value at `at`; the caller must already know that both `at` and `at
// + 1` lie inside `bytes`, since nothing is checked here.
uint16_t Word(const std::vector<uint8_t>& bytes, size_t at) {
    return uint16_t(bytes[at] | bytes[at + 1] << 8);
}

// Rounds up to the next multiple of 4 (13 becomes 16, 16 stays 16); offsets count from byte 0 of
// the resource, so alignment is relative to that byte.
size_t Align4(size_t offset) {
    return (offset + 3) & ~size_t(3);
}

// One block of a version resource: length, value length, type (1 = text), UTF-16 key, value,
// children, each part aligned to 32 bits from the start of the resource.
struct Block {
    size_t start = 0;
    size_t end = 0;
    std::string key;
    size_t valueStart = 0;
    size_t valueEnd = 0;
    bool isText = false;
    size_t childrenStart = 0;
};

// Fills `block` from the header at `start`, bounded by `limit` (the parent's end). It fails when
// the 6-byte header does not fit, when the stated length cannot hold a header or runs past
// `limit`, or when the key has no terminator inside the block. The value range is clamped into the
// block, so callers can slice with it directly.
bool ReadBlock(const std::vector<uint8_t>& bytes, size_t start, size_t limit, Block& block) {
    if (start + 6 > limit) {
        return false;
    }
    const size_t length = Word(bytes, start);
    const size_t valueLength = Word(bytes, start + 2);
    block.isText = Word(bytes, start + 4) == 1;
    // Rejecting lengths under 6 also means each sibling step in QueryValue moves forward by at
    // least 6 bytes, so that walk always ends.
    if (length < 6 || start + length > limit) {
        return false;
    }
    block.start = start;
    block.end = start + length;
    block.key.clear();
    size_t at = start + 6;
    for (;;) {
        if (at + 2 > block.end) {
            return false;
        }
        const uint16_t c = Word(bytes, at);
        at += 2;
        if (c == 0) {
            break;
        }
        // Key characters above 0xFF become '?', so such a key can only match a name that has '?'
        // in the same place.
        block.key += c < 0x100 ? char(c) : '?';
    }
    block.valueStart = Align4(at);
    // Text values count characters, binary values bytes.
    const size_t valueBytes = block.isText ? valueLength * 2 : valueLength;
    block.valueEnd = block.valueStart + valueBytes;
    // Clamping keeps a value length that overstates the block from reading into the next sibling.
    if (block.valueEnd > block.end) {
        block.valueEnd = block.end;
    }
    // When the key fills the block, its aligned end can pass the block end; the value is then
    // empty at the end.
    if (block.valueStart > block.end) {
        block.valueStart = block.valueEnd = block.end;
    }
    // Children start at the next 4-byte boundary after the value, and at the block end when there
    // is no room.
    block.childrenStart = Align4(block.valueEnd);
    return true;
}

// Case-insensitive only for ASCII letters ("varfileinfo" equals "VarFileInfo"); every other byte
// must match exactly.
bool SameKey(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') {
            x = char(x - 'a' + 'A');
        }
        if (y >= 'a' && y <= 'z') {
            y = char(y - 'a' + 'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Starts at the root block at offset 0 and, for each backslash-separated name, descends into the
// first child whose key matches. Leading, doubled and trailing backslashes are skipped, so "\"
// alone selects the root, whose value is the fixed information.
bool CModuleVersion::QueryValue(const std::vector<uint8_t>& resource, const std::string& subBlock,
                                std::vector<uint8_t>& value, bool& isText) {
    Block block;
    if (!ReadBlock(resource, 0, resource.size(), block)) {
        return false;
    }
    size_t from = 0;
    while (from < subBlock.size()) {
        while (from < subBlock.size() && subBlock[from] == '\\') {
            ++from;
        }
        if (from == subBlock.size()) {
            break;
        }
        size_t to = subBlock.find('\\', from);
        if (to == std::string::npos) {
            to = subBlock.size();
        }
        const std::string name = subBlock.substr(from, to - from);
        from = to;
        Block child;
        bool found = false;
        // Siblings follow one another at 4-byte boundaries; a child that fails to parse ends the
        // search and counts as not found.
        for (size_t at = block.childrenStart; at < block.end; at = Align4(child.end)) {
            if (!ReadBlock(resource, at, block.end, child)) {
                break;
            }
            if (SameKey(child.key, name)) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
        block = child;
    }
    isText = block.isText;
    if (!isText) {
        // Binary values come back as raw bytes, e.g. the 52 bytes of the fixed information.
        value.assign(resource.begin() + block.valueStart, resource.begin() + block.valueEnd);
        return true;
    }
    // Text is UTF-16; version texts are plain ASCII, anything else becomes '?'.
    value.clear();
    // `at + 1 < valueEnd` reads only whole characters; an odd trailing byte is dropped.
    for (size_t at = block.valueStart; at + 1 < block.valueEnd; at += 2) {
        const uint16_t c = Word(resource, at);
        if (c == 0) {
            break;
        }
        value.push_back(c < 0x100 ? uint8_t(c) : uint8_t('?'));
    }
    return true;
}

// A null `module` keeps the one stored by an earlier call, so Init can be called again to reread
// it.
void CModuleVersion::Init(ModuleHandle module) {
    if (module) {
        m_module = module;
    }
    if (!m_module || !m_source) {
        return;
    }
    std::string path;
    if (!m_source->GetModulePath(m_module, path)) {
        return;
    }
    m_modulePath = path;
    std::vector<uint8_t> resource;
    if (!m_source->GetVersionResource(m_module, resource)) {
        return;
    }
    std::vector<uint8_t> value;
    bool isText = false;
    // The root value must hold at least the 52 bytes of FixedFileInfo, or nothing more is read.
    if (!QueryValue(resource, "\\", value, isText) || value.size() < sizeof(m_fixedInfo)) {
        return;
    }
    std::memcpy(&m_fixedInfo, value.data(), sizeof(m_fixedInfo));
    if (QueryValue(resource, "\\VarFileInfo\\Translation", value, isText) && value.size() >= 4) {
        // The first translation entry: language in the low word, code page in the high word, e.g.
        // bytes 09 04 b0 04 give 0x04b00409.
        m_translation = uint32_t(value[0] | value[1] << 8) | uint32_t(value[2] | value[3] << 8)
                                                                 << 16;
    }
    char table[16];
    // The table name is language then code page in four lowercase hex digits each: 0x04b00409
    // becomes "040904b0". Without a Translation value, m_translation keeps its previous value,
    // which is 0 before the first read.
    std::snprintf(table, sizeof(table), "%04x%04x", unsigned(m_translation & 0xFFFF),
                  unsigned(m_translation >> 16));
    const std::string prefix = std::string("\\StringFileInfo\\") + table + "\\";
    // Cleared so that strings missing from this resource do not keep values from an earlier Init.
    m_fileVersion.clear();
    m_privateBuild.clear();
    if (QueryValue(resource, prefix + "FileVersion", value, isText)) {
        m_fileVersion.assign(value.begin(), value.end());
    }
    if (QueryValue(resource, prefix + "PrivateBuild", value, isText)) {
        m_privateBuild.assign(value.begin(), value.end());
    }
}
