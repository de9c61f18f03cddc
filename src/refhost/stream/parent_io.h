// Positioned reads of any HostIO a derived stream sits on, through its
// operations only: the 64-bit ones when its info 24 answers 0, else the
// 32-bit ones. Each read seeks first, so streams sharing a parent do not
// disturb one another.
#pragma once

#include <cstdint>

#include "arcfilter/host_io.h"

namespace refhost {

class ParentIO {
public:
    explicit ParentIO(HostIO* parent);

    HostIO* stream() const { return parent_; }

    // The parent's size in bytes; the parent is left at its end.
    int32_t Size(uint64_t* size);
    // Reads up to `count` bytes at `offset`; `got` is short only at the end.
    int32_t ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t* got);

private:
    int32_t SeekTo(uint16_t mode, uint64_t offset);
    HostIO* parent_;
    bool wide_;
};

}  // namespace refhost
