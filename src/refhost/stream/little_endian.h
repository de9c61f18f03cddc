// Numbers as the archive formats store them: little-endian, in `count`
// bytes from `bytes`.
#pragma once

#include <cstdint>

namespace refhost {

constexpr uint64_t LittleEndian(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

constexpr uint16_t LittleEndian16(const uint8_t* bytes) { return static_cast<uint16_t>(LittleEndian(bytes, 2)); }
constexpr uint32_t LittleEndian32(const uint8_t* bytes) { return static_cast<uint32_t>(LittleEndian(bytes, 4)); }
constexpr uint64_t LittleEndian64(const uint8_t* bytes) { return LittleEndian(bytes, 8); }

}  // namespace refhost
