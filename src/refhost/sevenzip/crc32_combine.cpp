#include "refhost/sevenzip/crc32_combine.h"

#include <zlib.h>

namespace refhost {

uint32_t Crc32Combine(uint32_t first, uint32_t second, uint64_t secondLength) {
    // zlib's CRC-32 is liblzma's: the same polynomial, the same conditioning.
    return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

}  // namespace refhost
