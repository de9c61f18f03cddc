/*
 * Gives a filter a stream to write into that is backed by a buffer of fixed size. Write finds its
 * sink through the owner pointer kept beside the callbacks, keeps what fits and counts the rest;
 * Close does nothing and succeeds, and the other callbacks fail.
 */
#include "cli/files/memory_sink.h"

#include <algorithm>
#include <cstring>

namespace cli::files {

namespace {

constexpr int32_t kUnsupported = -1;

int32_t Close(HostIO*) { return 0; }
int32_t Read(HostIO*, void*, uint32_t, uint32_t* got) {
    *got = 0;
    return kUnsupported;
}
int32_t Seek(HostIO*, uint16_t, int64_t) { return kUnsupported; }
int32_t Tell(HostIO*, uint32_t*) { return kUnsupported; }
int32_t GetInfo(HostIO*, uint32_t, void*) { return kUnsupported; }
int32_t Open(HostIO**, uint32_t, void*, uint32_t) { return kUnsupported; }
int32_t Tell64(HostIO*, uint64_t*) { return kUnsupported; }

}  // namespace

MemorySink::MemorySink(size_t capacity)
    : data_(capacity > 0 ? std::make_unique_for_overwrite<uint8_t[]>(capacity) : nullptr), capacity_(capacity) {
    stream_.io = {Close, Read, &MemorySink::Write, Seek, Tell, GetInfo, Open, Seek, Tell64};
    stream_.owner = this;
}

int32_t MemorySink::Write(HostIO* io, const void* buffer, uint32_t count, uint32_t* put) {
    // The cast holds because io is the first member of Stream, so both have the same address.
    MemorySink& sink = *reinterpret_cast<Stream*>(io)->owner;
    // With capacity 10 and 8 bytes kept, a write of 5 keeps 2 and adds 5 to written_.
    const size_t kept = std::min<size_t>(count, sink.capacity_ - sink.kept_);
    if (kept > 0) std::memcpy(sink.data_.get() + sink.kept_, buffer, kept);
    sink.kept_ += kept;
    sink.written_ += count;
    *put = count;
    if (sink.observer_ != nullptr && count > 0) sink.observer_(sink.written_, sink.cookie_);
    return 0;
}

}  // namespace cli::files
