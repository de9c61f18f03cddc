// Owns one HostIO and closes it once.
#pragma once

#include "arcfilter/host_io.h"

namespace refhost {

// Move-only holder that calls IOClose on its HostIO when destroyed or given another. Moving
// empties the source, which keeps a single owner.
class StreamPtr {
public:
    StreamPtr() = default;
    explicit StreamPtr(HostIO* io) : io_(io) {}
    StreamPtr(const StreamPtr&) = delete;
    StreamPtr& operator=(const StreamPtr&) = delete;
    StreamPtr(StreamPtr&& other) noexcept : io_(other.release()) {}
    StreamPtr& operator=(StreamPtr&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~StreamPtr() { reset(); }

    HostIO* get() const { return io_; }
    HostIO* operator->() const { return io_; }
    // Gives up the stream without closing it; the caller must now do so.
    HostIO* release() {
        HostIO* io = io_;
        io_ = nullptr;
        return io;
    }
    // `io` must not be the stream already held, which is closed first.
    void reset(HostIO* io = nullptr) {
        if (io_ != nullptr) io_->IOClose(io_);
        io_ = io;
    }
    explicit operator bool() const { return io_ != nullptr; }

private:
    HostIO* io_ = nullptr;
};

}  // namespace refhost
