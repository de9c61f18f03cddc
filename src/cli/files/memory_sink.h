// A destination stream that keeps an entry's bytes in memory, for a writer
// thread to put in a file once the filter has copied the whole entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "arcfilter/host_io.h"

namespace cli::files {

class MemorySink {
public:
    // Keeps up to `capacity` bytes; writes past them succeed and are only
    // counted, so an entry that brings more than its listed size costs no
    // more memory than that size.
    explicit MemorySink(size_t capacity);
    MemorySink(const MemorySink&) = delete;
    MemorySink& operator=(const MemorySink&) = delete;

    // The stream the filter writes into: IOWrite only (the other
    // operations fail); IOClose leaves the sink to its owner.
    HostIO* io() { return &stream_.io; }

    // Called after each write with the running total, as the reference
    // host's write streams call theirs.
    using Observer = void (*)(uint64_t total, void* cookie);
    void Observe(Observer observer, void* cookie) {
        observer_ = observer;
        cookie_ = cookie;
    }

    // Every byte written, kept or not.
    uint64_t written() const { return written_; }
    // The bytes kept: the first min(written, capacity).
    std::span<const uint8_t> bytes() const { return {data_.get(), kept_}; }

private:
    struct Stream {
        HostIO io;
        MemorySink* owner;
    };
    static int32_t Write(HostIO* io, const void* buffer, uint32_t count, uint32_t* put);

    Stream stream_;
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_;
    size_t kept_ = 0;
    uint64_t written_ = 0;
    Observer observer_ = nullptr;
    void* cookie_ = nullptr;
};

}  // namespace cli::files
