/*
 * Computes seek targets in unsigned arithmetic, checking each bound before adding or subtracting
 * so that nothing wraps. ApplySeek picks the base for the mode and OffsetFrom does the move.
 */
#include "refhost/stream/seek.h"

#include <limits>

#include "arcfilter/host_io.h"

namespace refhost {

bool OffsetFrom(uint64_t base, int64_t offset, uint64_t* result) {
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (base > kMax) return false;
    if (offset < 0) {
        // -(offset + 1) + 1 is |offset| without overflowing at INT64_MIN.
        const uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
        // From base 10, an offset of -10 gives 0, while -11 makes `back` 11 and is refused.
        if (back > base) return false;
        *result = base - back;
        return true;
    }
    const auto forward = static_cast<uint64_t>(offset);
    // Compares with the room left, as kMax - base cannot wrap.
    if (forward > kMax - base) return false;
    *result = base + forward;
    return true;
}

bool ApplySeek(uint16_t mode, int64_t offset, uint64_t current, uint64_t size, uint64_t* result) {
    switch (mode) {
        case HOSTIO_SEEK_SET: return OffsetFrom(0, offset, result);
        case HOSTIO_SEEK_CUR: return OffsetFrom(current, offset, result);
        case HOSTIO_SEEK_END: return OffsetFrom(size, offset, result);
        default: return false;
    }
}

}  // namespace refhost
