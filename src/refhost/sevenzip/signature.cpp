#include "refhost/sevenzip/signature.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "refhost/stream/status.h"

namespace refhost {

namespace {

constexpr size_t kStartHeaderSize = 32;

uint32_t Crc32(const uint8_t* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// A start header whose CRC holds: bytes 8..11 are the CRC of bytes 12..31.
bool HeaderChecks(const uint8_t* header) {
    uint32_t stored = 0;
    for (int i = 3; i >= 0; --i) stored = (stored << 8) | header[8 + i];
    return Crc32(header + 12, 20) == stored;
}

bool SignatureAt(const uint8_t* bytes) {
    return std::memcmp(bytes, kSevenZipSignature.data(), kSevenZipSignature.size()) == 0;
}

}  // namespace

int32_t LocateSevenZip(ParentIO& io, uint64_t from, uint64_t size, uint64_t* base) {
    if (from >= size) return kErrNotArchive;
    // The common case, an archive at the first byte, costs one small read.
    uint8_t head[kStartHeaderSize];
    uint32_t got = 0;
    int32_t status = io.ReadAt(from, head, sizeof head, &got);
    if (status != kOk) return status;
    if (got == sizeof head && SignatureAt(head) && HeaderChecks(head)) {
        *base = from;
        return kOk;
    }

    const uint64_t span = std::min<uint64_t>(size - from, kSevenZipSearchSpan + kStartHeaderSize);
    std::vector<uint8_t> window(static_cast<size_t>(span));
    status = io.ReadAt(from, window.data(), static_cast<uint32_t>(span), &got);
    if (status != kOk) return status;
    window.resize(got);

    // The first signature with a sound header wins; a program may carry the
    // six signature bytes in its own data.
    int64_t firstBare = -1;
    const size_t last = std::min<size_t>(window.size(), kSevenZipSearchSpan);
    for (size_t at = 0; at + kSevenZipSignature.size() <= window.size() && at < last; ++at) {
        if (window[at] != static_cast<uint8_t>(kSevenZipSignature[0]) || !SignatureAt(&window[at])) continue;
        if (at + kStartHeaderSize <= window.size() && HeaderChecks(&window[at])) {
            *base = from + at;
            return kOk;
        }
        if (firstBare < 0) firstBare = static_cast<int64_t>(at);
    }
    if (firstBare < 0) return kErrNotArchive;
    *base = from + static_cast<uint64_t>(firstBare);
    return kOk;
}

bool SevenZipAfter(ParentIO& io, uint64_t from, uint64_t size) {
    uint64_t base = 0;
    return LocateSevenZip(io, from, size, &base) == kOk;
}

}  // namespace refhost
