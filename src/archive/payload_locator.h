// Finds the 7z payload appended to a PE executable and opens a range
// stream over it.
#pragma once

#include <cstdint>

#include "arcfilter/host_io.h"

struct FilterProc;

inline constexpr int16_t kLocatorShortRead = -14;
inline constexpr int16_t kLocatorBadImage = -1;

// Little-endian reads straight from the stream: -14 for a short read, else
// the host's status; the output is written only on success.
int32_t ReadLE32(HostIO* stream, uint32_t* value);
int32_t ReadLE16(HostIO* stream, uint16_t* value);

// Walks the headers of proc->hostIO and opens proc->rangeIO from the end of
// the last section's raw data. Returns 0 on success, else a nonzero status.
int16_t LocateSfxPayload(FilterProc* proc);
