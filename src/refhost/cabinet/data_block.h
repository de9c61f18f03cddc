// The checksum a Cabinet data block stores: computed here many bytes at a
// time, where libmspack takes one 32-bit word after another.
#pragma once

#include <cstddef>
#include <cstdint>

namespace refhost {

// `seed` XORed with the `bytes` at `data` taken as little-endian 32-bit
// words, the one to three bytes left over making one more word with the
// first of them highest. A block's checksum is that of its data seeded
// with the little-endian word of its two sizes.
uint32_t DataBlockChecksum(const uint8_t* data, size_t bytes, uint32_t seed);

}  // namespace refhost
