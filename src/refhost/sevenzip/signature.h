// Where a 7z archive begins: its six signature bytes, then a start header
// whose CRC holds. A self-extracting program's 7z data may begin after other
// bytes (the extraction module's configuration text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "refhost/backend/archive_format.h"
#include "refhost/stream/parent_io.h"

namespace refhost {

inline constexpr std::string_view kSevenZipSignature{"7z\xBC\xAF\x27\x1C", 6};
// The signature, the version, the CRC of what follows, and the offset, size
// and CRC of the header that closes the archive.
inline constexpr size_t kSevenZipStartHeaderSize = 32;
// The search reads this many bytes at a time, front to back.
inline constexpr uint32_t kSevenZipSearchBlock = 1024 * 1024;

// Whether `start`, kSevenZipStartHeaderSize bytes, is a start header whose
// CRC holds: bytes 8..11 are the CRC of bytes 12..31.
bool SevenZipStartHeaderHolds(const uint8_t* start);

// The first byte of a 7z archive at or after `from` in the `size` bytes of
// `io`: the first signature whose start header holds, else the first bare
// signature (so a damaged header reads as a damaged archive), anywhere up
// to the end, in one sequential read; `holds` says which. kErrNotArchive
// when there is none, or a read's status.
int32_t LocateSevenZip(ParentIO& io, uint64_t from, uint64_t size, uint64_t* base, bool* holds);

// What LocateSevenZip finds at or after `from`.
PayloadFound SevenZipAfter(ParentIO& io, uint64_t from, uint64_t size);

// The size the 7z archive at `base` of `io` says it has: its start header
// gives the offset and size of the header that closes it. None for other
// data, a start header whose CRC fails (a damaged archive, for the decoder
// to report) or a size no stream can have.
std::optional<uint64_t> SevenZipArchiveSize(ParentIO& io, uint64_t base);

}  // namespace refhost
