// A 7z archive's header as plain bytes: read where the start header points,
// its CRC checked, and unpacked while it is an encoded header. Archivers
// pack headers with Copy, LZMA or LZMA2, which is what this reads; an
// encrypted header or any other coder is left to libarchive.
#pragma once

#include <cstdint>
#include <vector>

#include "refhost/stream/parent_io.h"

namespace refhost {

// The header of the archive whose start header is at `base` in `io`, which
// holds `size` bytes from there to its end; `header` begins with the
// Header property id. False when the header cannot be had this way.
bool ReadPlainHeader(ParentIO& io, uint64_t base, uint64_t size, std::vector<uint8_t>* header);

}  // namespace refhost
