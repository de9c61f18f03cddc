// The 7z backend: libarchive's 7z reader over the parent stream, a
// catalogue read once at open and one forward cursor for entry data; files
// in LZMA2 folders of several stretches are decoded on several threads
// without libarchive (lzma2_entries.h).
#pragma once

#include <cstdint>
#include <memory>

#include "arcfilter/host_io.h"
#include "refhost/backend/backend.h"

namespace refhost {

std::unique_ptr<ArchiveBackend> CreateSevenZipBackend(HostIO* parent);

// The decoding library and its version, as it describes itself.
const char* SevenZipDecoderVersion();

// How often the cursor of the 7z archive behind `archive`, an archive
// stream of this host, was started from the archive's first byte (0 for
// any other stream); lets tests see that extraction in order is linear.
uint32_t CursorStarts(HostIO* archive);

// How many stretches of LZMA2 folders the 7z archive behind `archive` has
// begun to decode on its worker threads, bypassing libarchive (0 for any
// other stream); lets tests see which entries took that path, and that
// each stretch is decoded once in order.
uint64_t Lzma2SegmentsStarted(HostIO* archive);

// How often the 7z archive behind `archive` began to decode a folder with
// this host's own folder decoder (decoded_entries.h; 0 for any other
// stream); lets tests see which entries took that path, and that entries
// read in order decode their folder once.
uint64_t FolderDecodersStarted(HostIO* archive);

}  // namespace refhost
