// The archive formats the reference host serves, one row each: what the
// host and the command know of a format (its open types, its signatures,
// its names in messages, its backend) comes from here. The filter keeps its
// own table of the file IDs it declares. A new format is a backend folder
// and a row here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "refhost/backend/archive_format.h"
#include "refhost/stream/parent_io.h"

namespace refhost {

std::span<const ArchiveFormat> ArchiveFormats();

// The row whose file ID or appended file ID is `fileId`, or null.
const ArchiveFormat* FormatForFileId(uint16_t fileId);

// What files of `fileId` are called in a list of what is read: "7z",
// "self-extracting 7z", "Microsoft Cabinet"; empty for a file ID of no row.
std::string FileIdName(uint16_t fileId);

// The size the archive at `base` of `io` says it has, from the first
// format written as split volumes that reads one there; none otherwise.
std::optional<uint64_t> DeclaredArchiveSize(ParentIO& io, uint64_t base);

}  // namespace refhost
