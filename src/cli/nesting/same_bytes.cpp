/*
 * Compares two archives by the cheapest test first: sizes, then digests, then the streams
 * themselves, block by block. SameBytes drives it and has StreamDigest work out a digest that is
 * not yet known, storing it in that side so that later comparisons need not read the stream for it
 * again. A side that cannot be read counts as no match. Both stream functions rewind to the start
 * and rely on KeptPosition to go back on every return path.
 */
#include "cli/nesting/same_bytes.h"

#include <cstring>
#include <vector>

#include "refhost/stream/spool_stream.h"

namespace cli {

namespace {

constexpr uint32_t kBlock = 1 << 16;

// Reads up to `size` bytes into `into`: short only at the stream's end.
// False when the stream fails.
bool ReadFull(HostIO* stream, uint8_t* into, uint32_t size, uint32_t* got) {
    *got = 0;
    // One read may give fewer bytes than asked. Looping until the block is full keeps two streams
    // in step even when they split the same bytes differently.
    while (*got < size) {
        uint32_t n = 0;
        const int32_t status = stream->IORead(stream, into + *got, size - *got, &n);
        *got += n;
        if (status == HOSTIO_END_OF_DATA || (status == 0 && n == 0)) return true;
        if (status != 0) return false;
    }
    return true;
}

// Keeps a stream's position across reads that move it.
class KeptPosition {
public:
    explicit KeptPosition(HostIO* stream) : stream_(stream) { known_ = stream->IOTell64(stream, &position_) == 0; }
    ~KeptPosition() {
        if (known_) stream_->IOSeek64(stream_, HOSTIO_SEEK_SET, static_cast<int64_t>(position_));
    }
    KeptPosition(const KeptPosition&) = delete;
    KeptPosition& operator=(const KeptPosition&) = delete;

private:
    HostIO* stream_;
    uint64_t position_ = 0;
    bool known_ = false;
};

}  // namespace

std::optional<uint64_t> StreamDigest(HostIO* stream) {
    const KeptPosition keep(stream);
    if (stream->IOSeek64(stream, HOSTIO_SEEK_SET, 0) != 0) return std::nullopt;
    refhost::ByteDigest digest;
    std::vector<uint8_t> block(kBlock);
    for (;;) {
        uint32_t got = 0;
        const int32_t status = stream->IORead(stream, block.data(), static_cast<uint32_t>(block.size()), &got);
        // Added before the status is looked at, since the last read may bring bytes together with
        // the end status.
        digest.Add(block.data(), got);
        if (status == HOSTIO_END_OF_DATA || (status == 0 && got == 0)) return digest.value();
        if (status != 0) return std::nullopt;
    }
}

bool StreamsMatch(HostIO* a, HostIO* b) {
    const KeptPosition keepA(a);
    const KeptPosition keepB(b);
    if (a->IOSeek64(a, HOSTIO_SEEK_SET, 0) != 0 || b->IOSeek64(b, HOSTIO_SEEK_SET, 0) != 0) return false;
    std::vector<uint8_t> blockA(kBlock);
    std::vector<uint8_t> blockB(kBlock);
    for (;;) {
        uint32_t gotA = 0;
        uint32_t gotB = 0;
        if (!ReadFull(a, blockA.data(), kBlock, &gotA) || !ReadFull(b, blockB.data(), kBlock, &gotB)) return false;
        if (gotA != gotB || std::memcmp(blockA.data(), blockB.data(), gotA) != 0) return false;
        // A short block means both streams ended at the same place. With exactly 65536 bytes each,
        // the first round fills both blocks and the second gets 0 and 0 and ends here.
        if (gotA < kBlock) return true;
    }
}

bool SameBytes(ArchiveBytes& a, ArchiveBytes& b) {
    if (a.size != b.size) return false;
    for (ArchiveBytes* side : {&a, &b}) {
        if (!side->digest && side->stream != nullptr) side->digest = StreamDigest(side->stream);
        if (!side->digest) return false;
    }
    if (*a.digest != *b.digest) return false;
    return a.stream != nullptr && b.stream != nullptr && StreamsMatch(a.stream, b.stream);
}

}  // namespace cli
