/*
 * Picks the origin a seek counts from and leaves adding the signed offset to OffsetFrom, whose
 * verdict it returns; an unknown `whence` leaves `target` untouched.
 */
#include "refhost/sevenzip/reader_seek.h"

#include <cstdio>

#include "refhost/stream/seek.h"

namespace refhost {

bool ReaderSeekTarget(int whence, int64_t offset, uint64_t position, uint64_t size, uint64_t* target) {
    switch (whence) {
        case SEEK_SET: return OffsetFrom(0, offset, target);
        case SEEK_CUR: return OffsetFrom(position, offset, target);
        case SEEK_END: return OffsetFrom(size, offset, target);
        default: return false;
    }
}

}  // namespace refhost
