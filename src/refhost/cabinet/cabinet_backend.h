// The Cabinet backend: libmspack's cabinet decompressor over the parent
// stream, the catalogue of the cabinet (or of the whole set it belongs to)
// read once at open, and a decoder that streams one entry at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "arcfilter/host_io.h"
#include "refhost/backend/backend.h"

namespace refhost {

std::unique_ptr<ArchiveBackend> CreateCabinetBackend(HostIO* parent);

// The decoding library and its version.
const char* CabinetDecoderVersion();

// What a test can see of a Cabinet archive stream of this host beyond
// HostIO. Bytes the decoding of entries has read from the cabinet set so
// far (0 for any other stream): extracting every entry in order reads each
// data block once.
uint64_t CabinetDecodedBytes(HostIO* archive);
// Whether no entry is being decoded (true for any other stream).
bool CabinetDecoderIdle(HostIO* archive);
// Bytes libmspack holds, for every Cabinet archive of this host at once.
uint64_t CabinetLibraryBytes();

}  // namespace refhost
