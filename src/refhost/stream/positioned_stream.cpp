/*
 * Keeps the read position in position_ and moves it by ApplySeek's rules; a refused seek leaves it
 * where it was.
 */
#include "refhost/stream/positioned_stream.h"

#include "refhost/stream/seek.h"

namespace refhost {

int32_t PositionedStream::Seek(uint16_t mode, int64_t offset) {
    uint64_t size = 0;
    // Other modes ignore the size, so EndPosition is asked, and can fail, only here.
    if (mode == HOSTIO_SEEK_END) {
        const int32_t status = EndPosition(&size);
        if (status != kOk) return status;
    }
    uint64_t target = 0;
    if (!ApplySeek(mode, offset, position_, size, &target)) return kErrBadRequest;
    position_ = target;
    return kOk;
}

int32_t PositionedStream::Tell(uint64_t* position) {
    *position = position_;
    return kOk;
}

int32_t PositionedStream::GetInfo(uint32_t id, void*) { return id == HOSTIO_INFO_HAS_64BIT ? kOk : kErrGeneric; }

}  // namespace refhost
