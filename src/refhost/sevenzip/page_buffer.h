// Bytes mapped straight from the system, so that what is given back is
// gone from the process at once: pages are taken as they are first written
// and returned when released, which a heap that keeps freed blocks for
// later does not do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/memory.h"

namespace refhost {

class PageBuffer {
public:
    PageBuffer() = default;
    ~PageBuffer() { Free(); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    // Room for `size` bytes, none of them resident yet; false when the
    // mapping fails. Keeps the room it has when that is enough.
    bool Reserve(size_t size) {
        if (size <= size_ && data_ != nullptr) return true;
        Free();
        void* mapped = platform::MapPages(size == 0 ? 1 : size);
        if (mapped == nullptr) return false;
        data_ = static_cast<uint8_t*>(mapped);
        size_ = size == 0 ? 1 : size;
        return true;
    }
    // Gives the pages wholly inside [from, to) back to the system; they
    // read as zeros if used again.
    void Release(size_t from, size_t to) {
        const size_t page = platform::PageSize();
        from = (from + page - 1) / page * page;
        to = to >= size_ ? RoundUp(size_, page) : to / page * page;
        if (data_ != nullptr && from < to) platform::DiscardPages(data_ + from, to - from);
    }
    void Free() {
        if (data_ != nullptr) platform::UnmapPages(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

    uint8_t* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    static size_t RoundUp(size_t n, size_t page) { return (n + page - 1) / page * page; }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace refhost
