// The archive formats this host serves, one row each: the one list. A new
// format is a backend folder and a row here.
#pragma once

#include <cstdint>
#include <span>

#include "refhost/backend/archive_format.h"

namespace refhost {

std::span<const ArchiveFormat> ArchiveFormats();

// The row whose file ID or appended file ID is `fileId`, or null.
const ArchiveFormat* FormatForFileId(uint16_t fileId);

}  // namespace refhost
