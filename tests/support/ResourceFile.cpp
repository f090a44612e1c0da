// Walks the records of a .res file: sizes, type and name (numeric or text), then the data.
#include "support/ResourceFile.h"

namespace {

uint32_t Dword(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Word(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// A type or name field: 0xFFFF and a number, or a zero-terminated UTF-16 text (number -1).
size_t ReadId(const uint8_t* p, size_t left, int& id) {
    if (left >= 4 && Word(p) == 0xFFFF) {
        id = Word(p + 2);
        return 4;
    }
    id = -1;
    size_t used = 0;
    while (used + 2 <= left) {
        used += 2;
        if (Word(p + used - 2) == 0) {
            break;
        }
    }
    return used;
}

}  // namespace

std::vector<uint8_t> FindResourceData(const uint8_t* file, size_t size, uint16_t type,
                                      uint16_t id) {
    size_t at = 0;
    while (at + 8 <= size) {
        const uint32_t dataSize = Dword(file + at);
        const uint32_t headerSize = Dword(file + at + 4);
        if (headerSize < 8 || at + headerSize + dataSize > size) {
            break;
        }
        int typeId = 0;
        int nameId = 0;
        size_t field = at + 8;
        field += ReadId(file + field, at + headerSize - field, typeId);
        ReadId(file + field, at + headerSize - field, nameId);
        const uint8_t* data = file + at + headerSize;
        if (typeId == type && nameId == id) {
            return std::vector<uint8_t>(data, data + dataSize);
        }
        at = (at + headerSize + dataSize + 3) & ~size_t(3);
    }
    return {};
}
