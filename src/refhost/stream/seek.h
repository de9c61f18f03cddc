// Seek arithmetic for every stream and I/O table of this host: a position
// moved by a signed offset, refused when it would fall before the start or
// past what a signed 64-bit position holds.
#pragma once

#include <cstdint>

namespace refhost {

// `base` moved by `offset`; false when the result is negative or above
// INT64_MAX (a base above it counts as such).
bool OffsetFrom(uint64_t base, int64_t offset, uint64_t* result);

// A HostIO seek request: `offset` from the start, from `current` or from
// `size` as `mode` says; false for an unknown mode or a refused result.
bool ApplySeek(uint16_t mode, int64_t offset, uint64_t current, uint64_t size, uint64_t* result);

}  // namespace refhost
