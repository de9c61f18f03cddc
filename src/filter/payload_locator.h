// Finds the 7z payload appended to a PE executable and opens a range
// stream over it.
#pragma once

#include <cstdint>

struct FilterProc;

inline constexpr int16_t kLocatorShortRead = -14;
inline constexpr int16_t kLocatorBadImage = -1;

// Walks the headers of proc->hostIO and opens proc->rangeIO from the end of
// the last section's raw data. Returns 0 on success, else a nonzero status.
int16_t LocateSfxPayload(FilterProc* proc);
