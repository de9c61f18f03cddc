// Where a 7z archive begins: its six signature bytes, then a start header
// whose CRC holds. A self-extracting program's 7z data may begin after other
// bytes (the extraction module's configuration text).
#pragma once

#include <cstdint>
#include <string_view>

#include "refhost/stream/parent_io.h"

namespace refhost {

inline constexpr std::string_view kSevenZipSignature{"7z\xBC\xAF\x27\x1C", 6};
// How far past its starting point an archive's signature is looked for.
inline constexpr uint64_t kSevenZipSearchSpan = 1024 * 1024;

// The first byte of a 7z archive at or after `from` in the `size` bytes of
// `io`: the first signature within the search span whose start header
// holds, else the first bare signature there (so a damaged header reads as
// a damaged archive). kErrNotArchive when there is none, or a read's status.
int32_t LocateSevenZip(ParentIO& io, uint64_t from, uint64_t size, uint64_t* base);

// Whether LocateSevenZip finds an archive at or after `from`.
bool SevenZipAfter(ParentIO& io, uint64_t from, uint64_t size);

}  // namespace refhost
