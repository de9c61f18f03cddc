// The CRC-32 (the one 7z and liblzma use) of two runs of bytes one after
// the other, from the CRC of each and the second's length: parts decoded
// on different threads are checked as one entry without a second pass.
#pragma once

#include <cstdint>

namespace refhost {

uint32_t Crc32Combine(uint32_t first, uint32_t second, uint64_t secondLength);

}  // namespace refhost
