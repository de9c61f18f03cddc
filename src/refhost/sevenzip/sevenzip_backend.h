// The 7z archive and its entries (types 43 and 44), read by libarchive.
// What a test can see of them beyond HostIO.
#pragma once

#include <cstdint>

#include "arcfilter/host_io.h"

namespace refhost {

class StreamRegistry;
void RegisterSevenZipStreams(StreamRegistry& registry);

// Cursor starts of the archive behind a 7z archive stream of this host (0
// for any other stream); lets tests see that extraction in order is linear.
uint32_t CursorStarts(HostIO* archive);

// The decoding library and its version, as it describes itself.
const char* SevenZipDecoderVersion();

}  // namespace refhost
