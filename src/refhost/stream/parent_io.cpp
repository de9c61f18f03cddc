/*
 * Turns a parent's seek, tell and read operations into positioned reads and a size query. The
 * constructor probes once for 64-bit support, and SeekTo and Size choose the operation's width by
 * that answer.
 */
#include "refhost/stream/parent_io.h"

#include <limits>

#include "refhost/stream/status.h"

namespace refhost {

ParentIO::ParentIO(HostIO* parent)
    : parent_(parent), wide_(parent->IOGetInfo(parent, HOSTIO_INFO_HAS_64BIT, nullptr) == 0) {}

int32_t ParentIO::SeekTo(uint16_t mode, uint64_t offset) {
    // A larger offset would turn negative in the cast below.
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return kErrBadRequest;
    const auto signedOffset = static_cast<int64_t>(offset);
    return wide_ ? parent_->IOSeek64(parent_, mode, signedOffset) : parent_->IOSeek(parent_, mode, signedOffset);
}

int32_t ParentIO::Size(uint64_t* size) {
    int32_t status = SeekTo(HOSTIO_SEEK_END, 0);
    if (status != kOk) return status;
    if (wide_) return parent_->IOTell64(parent_, size);
    uint32_t narrow = 0;
    status = parent_->IOTell(parent_, &narrow);
    if (status == kOk) *size = narrow;
    return status;
}

int32_t ParentIO::ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    int32_t status = SeekTo(HOSTIO_SEEK_SET, offset);
    if (status != kOk) return status;
    auto* out = static_cast<uint8_t*>(buffer);
    // A parent may deliver less than asked, so reading goes on until `count` is reached. End of
    // data, or a successful read of nothing, ends the loop with kOk and a short `*got`.
    while (*got < count) {
        uint32_t n = 0;
        status = parent_->IORead(parent_, out + *got, count - *got, &n);
        if (n > count - *got) return kErrIo;  // a parent outside the contract
        *got += n;
        if (status == kEndOfData || (status == kOk && n == 0)) return kOk;
        if (status != kOk) return status;
    }
    return kOk;
}

}  // namespace refhost
