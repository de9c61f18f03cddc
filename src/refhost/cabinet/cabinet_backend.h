// Types 41 and 42, the Microsoft Cabinet archive and its entries, served
// by libmspack. What a test can see of them beyond HostIO.
#pragma once

#include <cstdint>

#include "arcfilter/host_io.h"

namespace refhost {

class StreamRegistry;
void RegisterCabinetStreams(StreamRegistry& registry);

// Bytes the decoding of entries has read from the cabinet set behind a
// Cabinet archive stream of this host so far (0 for any other stream).
// Extracting every entry in order reads each data block once.
uint64_t CabinetDecodedBytes(HostIO* archive);
// Whether no entry of a Cabinet archive stream of this host is being
// decoded (true for any other stream).
bool CabinetDecoderIdle(HostIO* archive);
// Bytes libmspack holds, for every Cabinet archive of this host at once.
uint64_t CabinetLibraryBytes();

}  // namespace refhost
