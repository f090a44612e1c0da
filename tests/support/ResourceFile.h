// Reads one resource out of the bytes of a compiled .res file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The data of the resource with numeric `type` and numeric `id`; empty when absent.
std::vector<uint8_t> FindResourceData(const uint8_t* file, size_t size, uint16_t type, uint16_t id);
