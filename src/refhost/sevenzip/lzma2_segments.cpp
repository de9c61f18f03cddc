#include "refhost/sevenzip/lzma2_segments.h"

#include <algorithm>
#include <new>

#include "refhost/stream/status.h"

namespace refhost {

namespace {

// Headers are read through a small window: chunks of a few bytes each cost
// one read a window, large ones one small read each.
constexpr uint32_t kWindow = 4096;

constexpr uint8_t kEnd = 0x00;
constexpr uint8_t kStoredReset = 0x01;  // an uncompressed chunk that resets the dictionary
constexpr uint8_t kStored = 0x02;
constexpr uint8_t kLzma = 0x80;            // and up: an LZMA chunk
constexpr uint8_t kLzmaProperties = 0xC0;  // and up: it carries a properties byte
constexpr uint8_t kLzmaReset = 0xE0;       // and up: it resets the dictionary too

// lc, lp and pb as liblzma accepts them: pb and lc + lp at most 4.
bool ValidProperties(uint8_t byte) {
    if (byte >= 9 * 5 * 5) return false;
    const int lc = byte % 9;
    const int lp = (byte / 9) % 5;
    return lc + lp <= 4;
}

class HeaderReader {
public:
    HeaderReader(ParentIO& io, uint64_t offset, uint64_t size) : io_(io), offset_(offset), size_(size) {}

    // The `count` bytes at `at` within the stream, or null when the stream
    // ends before them or a read fails.
    const uint8_t* At(uint64_t at, uint32_t count) {
        if (count > size_ || at > size_ - count) return nullptr;
        if (at >= start_ && at + count <= start_ + filled_) return buffer_ + (at - start_);
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(kWindow, size_ - at));
        start_ = at;
        filled_ = 0;
        if (io_.ReadAt(offset_ + at, buffer_, want, &filled_) != kOk || filled_ < count) {
            filled_ = 0;
            return nullptr;
        }
        return buffer_;
    }

private:
    ParentIO& io_;
    uint64_t offset_;
    uint64_t size_;
    uint64_t start_ = 0;
    uint32_t filled_ = 0;
    uint8_t buffer_[kWindow];
};

uint32_t Be16(const uint8_t* bytes) { return (uint32_t{bytes[0]} << 8) | bytes[1]; }

bool Scan(ParentIO& io, uint64_t offset, uint64_t packSize, uint64_t unpackSize, std::vector<Lzma2Segment>* segments) {
    HeaderReader reader(io, offset, packSize);
    uint64_t at = 0;
    uint64_t out = 0;
    // After a dictionary reset the next LZMA chunk must set the properties.
    bool needProperties = true;
    for (;;) {
        const uint8_t* header = reader.At(at, 1);
        if (header == nullptr) return false;
        const uint8_t control = header[0];
        if (control == kEnd) break;
        const bool reset = control == kStoredReset || control >= kLzmaReset;
        if (segments->empty() && !reset) return false;
        uint32_t headerSize = 3;
        uint64_t unpacked = 0;
        uint64_t packed = 0;
        if (control == kStoredReset || control == kStored) {
            if ((header = reader.At(at, headerSize)) == nullptr) return false;
            unpacked = packed = Be16(header + 1) + 1;
            if (control == kStoredReset) needProperties = true;
        } else if (control >= kLzma) {
            headerSize = control >= kLzmaProperties ? 6 : 5;
            if ((header = reader.At(at, headerSize)) == nullptr) return false;
            unpacked = ((uint64_t{control} & 0x1F) << 16) + Be16(header + 1) + 1;
            packed = Be16(header + 3) + 1;
            if (control >= kLzmaProperties) {
                if (!ValidProperties(header[5])) return false;
                needProperties = false;
            } else if (needProperties) {
                return false;
            }
        } else {
            return false;
        }
        // The chunk must leave room for the end byte, and the unpacked
        // bytes stay within the folder's.
        if (headerSize + packed > packSize - at - 1 || unpacked > unpackSize - out) return false;
        // A reset begins a stretch, unless the current one is still small.
        if (reset && (segments->empty() || segments->back().unpackedSize >= kLzma2SegmentJoin)) {
            if (segments->size() == kLzma2MaxSegments) return false;
            segments->push_back({at, 0, out, 0});
        }
        segments->back().unpackedSize += unpacked;
        at += headerSize + packed;
        out += unpacked;
    }
    if (at + 1 != packSize || out != unpackSize || segments->empty()) return false;
    for (size_t i = 0; i + 1 < segments->size(); ++i)
        (*segments)[i].packedSize = (*segments)[i + 1].packedOffset - (*segments)[i].packedOffset;
    segments->back().packedSize = at - segments->back().packedOffset;
    return true;
}

}  // namespace

bool ScanLzma2Segments(ParentIO& io, uint64_t offset, uint64_t packSize, uint64_t unpackSize,
                       std::vector<Lzma2Segment>* segments) {
    segments->clear();
    bool whole = false;
    try {
        whole = Scan(io, offset, packSize, unpackSize, segments);
    } catch (const std::bad_alloc&) {
        whole = false;
    }
    if (!whole) {
        segments->clear();
        segments->shrink_to_fit();
    }
    return whole;
}

}  // namespace refhost
