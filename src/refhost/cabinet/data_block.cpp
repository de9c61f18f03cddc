#include "refhost/cabinet/data_block.h"

#include <bit>
#include <cstring>

namespace refhost {

uint32_t DataBlockChecksum(const uint8_t* data, size_t bytes, uint32_t seed) {
    // XOR does not care how the words are grouped: 64 bytes a round in four
    // 16-byte lanes, then 8 bytes at a time, the halves folded into one
    // word at the end.
    using Lane = uint64_t __attribute__((vector_size(16)));
    auto load = [data](size_t at) {
        Lane lane;
        std::memcpy(&lane, data + at, sizeof lane);
        return lane;
    };
    Lane a = {}, b = {}, c = {}, d = {};
    size_t at = 0;
    for (; at + 4 * sizeof(Lane) <= bytes; at += 4 * sizeof(Lane)) {
        a ^= load(at);
        b ^= load(at + sizeof(Lane));
        c ^= load(at + 2 * sizeof(Lane));
        d ^= load(at + 3 * sizeof(Lane));
    }
    const Lane all = a ^ b ^ c ^ d;
    uint64_t wide = all[0] ^ all[1];
    for (; at + sizeof wide <= bytes; at += sizeof wide) {
        uint64_t part = 0;
        std::memcpy(&part, data + at, sizeof part);
        wide ^= part;
    }
    auto sum = static_cast<uint32_t>(wide ^ (wide >> 32));
    for (; at + sizeof sum <= bytes; at += sizeof sum) {
        uint32_t part = 0;
        std::memcpy(&part, data + at, sizeof part);
        sum ^= part;
    }
    // The words were read in the machine's order; the format's is little-endian.
    if constexpr (std::endian::native == std::endian::big) sum = __builtin_bswap32(sum);
    uint32_t rest = 0;
    for (; at < bytes; ++at) rest = rest << 8 | data[at];
    return seed ^ sum ^ rest;
}

}  // namespace refhost
