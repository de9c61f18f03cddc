// The 7z backend: libarchive's 7z reader over the parent stream, a
// catalogue read once at open and one forward cursor for entry data.
#pragma once

#include <cstdint>
#include <memory>

#include "arcfilter/host_io.h"
#include "refhost/archive/backend.h"

namespace refhost {

std::unique_ptr<ArchiveBackend> CreateSevenZipBackend(HostIO* parent);

// The decoding library and its version, as it describes itself.
const char* SevenZipDecoderVersion();

// How often the cursor of the 7z archive behind `archive`, an archive
// stream of this host, was started from the archive's first byte (0 for
// any other stream); lets tests see that extraction in order is linear.
uint32_t CursorStarts(HostIO* archive);

}  // namespace refhost
