/*
 * Finds the offset where a 7z archive starts in a stream and works out the length its start header
 * declares. LocateSevenZip tries the first position with one small read, then scans block by
 * block, testing each candidate by signature and then by CRC. SevenZipAfter reduces that search to
 * a three-way answer, while SevenZipArchiveSize does no searching and needs the exact base.
 */
#include "refhost/sevenzip/signature.h"

#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "refhost/stream/little_endian.h"
#include "refhost/stream/status.h"

namespace refhost {

namespace {

constexpr size_t kStartHeaderSize = kSevenZipStartHeaderSize;

// Reads six bytes without a bounds check, so callers make sure that many are there first.
bool SignatureAt(const uint8_t* bytes) {
    return std::memcmp(bytes, kSevenZipSignature.data(), kSevenZipSignature.size()) == 0;
}

}  // namespace

bool SevenZipStartHeaderHolds(const uint8_t* start) {
    return lzma_crc32(start + 12, 20, 0) == LittleEndian32(start + 8);
}

int32_t LocateSevenZip(ParentIO& io, uint64_t from, uint64_t size, uint64_t* base, bool* holds) {
    if (from >= size) return kErrNotArchive;
    // The common case, an archive at the first byte, costs one small read.
    uint8_t head[kStartHeaderSize];
    uint32_t got = 0;
    // A stream with fewer than 32 bytes left is no failure here: the short count sends it on to
    // the search, which can still report a bare signature.
    int32_t status = io.ReadAt(from, head, sizeof head, &got);
    if (status != kOk) return status;
    if (got == sizeof head && SignatureAt(head) && SevenZipStartHeaderHolds(head)) {
        *base = from;
        *holds = true;
        return kOk;
    }

    // Blocks in order; a window holds the current block behind the tail of
    // the last that could still begin a start header, so a signature or a
    // header across a block's edge is seen whole.
    std::vector<uint8_t> window;
    window.reserve(std::min<uint64_t>(size - from, kSevenZipSearchBlock) + kStartHeaderSize);
    uint64_t windowAt = from;  // offset of window[0]
    uint64_t next = from;      // of the next block
    std::optional<uint64_t> firstBare;
    const auto lead = static_cast<uint8_t>(kSevenZipSignature[0]);
    for (;;) {
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(size - next, kSevenZipSearchBlock));
        const size_t kept = window.size();
        window.resize(kept + want);
        status = io.ReadAt(next, window.data() + kept, want, &got);
        if (status != kOk) return status;
        // Trims the window to what was really read, so the scan never matches on the zeros that
        // resize put there.
        window.resize(kept + got);
        next += got;
        // A short read counts as the end of the data, even if `size` promised more.
        const bool last = got < want || next >= size;
        // Where a start header fits whole, or anywhere once the data ends.
        const size_t settled =
            last ? window.size() : (window.size() >= kStartHeaderSize ? window.size() - kStartHeaderSize + 1 : 0);
        for (size_t at = 0; at < settled;) {
            const auto* hit = static_cast<const uint8_t*>(std::memchr(&window[at], lead, settled - at));
            if (hit == nullptr) break;
            at = static_cast<size_t>(hit - window.data());
            if (at + kSevenZipSignature.size() <= window.size() && SignatureAt(hit)) {
                if (at + kStartHeaderSize <= window.size() && SevenZipStartHeaderHolds(hit)) {
                    *base = windowAt + at;
                    *holds = true;
                    return kOk;
                }
                // Only the earliest bare signature is kept, and the scan goes on, since a later
                // start header whose CRC holds takes precedence over it.
                if (!firstBare) firstBare = windowAt + at;
            }
            ++at;
        }
        if (last) break;
        // Up to 31 bytes stay behind, one less than a start header. A first full block of 1048576
        // bytes settles 1048545 positions, and the remaining 31 are tried again with the next
        // block after them.
        window.erase(window.begin(), window.begin() + static_cast<ptrdiff_t>(settled));
        windowAt += settled;
    }
    if (!firstBare) return kErrNotArchive;
    *base = *firstBare;
    *holds = false;
    return kOk;
}

std::optional<uint64_t> SevenZipArchiveSize(ParentIO& io, uint64_t base) {
    uint8_t head[kStartHeaderSize] = {};
    uint32_t got = 0;
    if (io.ReadAt(base, head, sizeof head, &got) != kOk || got != sizeof head || !SignatureAt(head) ||
        !SevenZipStartHeaderHolds(head))
        return std::nullopt;
    const uint64_t offset = LittleEndian64(head + 12);
    const uint64_t size = LittleEndian64(head + 20);
    constexpr auto kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Subtracting from the limit keeps the check itself from wrapping, and the second test relies
    // on the first having passed. An offset of 100 and a size of 50 pass and give 182.
    if (offset > kLimit - kStartHeaderSize || size > kLimit - kStartHeaderSize - offset) return std::nullopt;
    return kStartHeaderSize + offset + size;
}

PayloadFound SevenZipAfter(ParentIO& io, uint64_t from, uint64_t size) {
    uint64_t base = 0;
    bool holds = false;
    // A failed read also ends up as kNone, so callers cannot tell it from a stream without an
    // archive.
    if (LocateSevenZip(io, from, size, &base, &holds) != kOk) return PayloadFound::kNone;
    return holds ? PayloadFound::kWhole : PayloadFound::kDamaged;
}

}  // namespace refhost
