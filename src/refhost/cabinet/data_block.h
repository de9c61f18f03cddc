// A Cabinet data block: its header, the checksum it stores, computed here
// many bytes at a time where libmspack takes one 32-bit word after another,
// and the pattern in which libmspack reads a folder's blocks, which lets
// the reader check each block's checksum in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "refhost/stream/little_endian.h"

namespace refhost {

// A data block's header: its checksum, the size of its data and the size
// it decodes to (32, 16 and 16 bits, little-endian); a cabinet may reserve
// up to 255 bytes after each.
inline constexpr int kDataBlockHeader = 8;
inline constexpr uint64_t kMaxBlockReserve = 255;

// `seed` XORed with the `bytes` at `data` taken as little-endian 32-bit
// words, the one to three bytes left over making one more word with the
// first of them highest. A block's checksum is that of its data seeded
// with the little-endian word of its two sizes.
uint32_t DataBlockChecksum(const uint8_t* data, size_t bytes, uint32_t seed);

// During a run libmspack reads a folder's data blocks in one pattern: from
// where it seeks to the folder's data, a block's header, a seek over the
// cabinet's per-block reserve and the block's data, block after block.
// This follows that pattern over the positions of one input's reads; once
// a block has shown the reserve, the input checks each header's checksum
// itself, many bytes at a time, and hands libmspack the header with no
// checksum when it holds: libmspack's check, one word at a time, took a
// quarter of the decoding of stored data. A checksum that fails is passed
// on as it is, for libmspack to fail the block as before. Inline: it sees
// every read of a decoding run.
class DataBlockReads {
public:
    // A header is due at `position`, where a seek to a folder's data led.
    void HeaderAt(uint64_t position) { nextHeader_ = position; }
    // No header is due until the next seek to a folder's data.
    void NoneDue() { nextHeader_ = kNowhere; }
    // Whether a read of `bytes` at `position` is the block header due there.
    bool HeaderDue(uint64_t position, int bytes) const { return bytes == kDataBlockHeader && position == nextHeader_; }
    // Whether a header was read and the read of its data is awaited.
    bool AwaitingData() const { return headerEnd_ != kNowhere; }

    // Takes note of the block header read into `header`, which ends at
    // `end`. True when its checksum can be checked here (the reserve is
    // known and the header stores a checksum), with where its data begins.
    bool TookHeader(const uint8_t* header, uint64_t end, uint64_t* dataAt, uint32_t* bytes) {
        headerEnd_ = end;
        announced_ = LittleEndian16(header + 4);
        withheld_ = false;
        if (reserve_ == kNowhere || LittleEndian32(header) == 0) return false;
        *dataAt = headerEnd_ + reserve_;
        *bytes = announced_;
        return true;
    }
    // Checks the header's checksum on `data`, the block's data; when it
    // holds, clears it in `header`, so that libmspack does not check again.
    void Check(uint8_t* header, const uint8_t* data) {
        if (DataBlockChecksum(data, announced_, LittleEndian32(header + 4)) == LittleEndian32(header)) {
            std::memset(header, 0, 4);
            withheld_ = true;
        }
    }
    // Takes note of the read of `bytes` at `position` after a block
    // header: the block's data. False when the header went without its
    // checksum and this is not the data that checksum was checked on.
    bool FollowHeader(uint64_t position, int bytes) {
        const bool checked = withheld_;
        const uint64_t skipped = position - headerEnd_;
        const bool isData = position >= headerEnd_ && skipped <= kMaxBlockReserve &&
                            (reserve_ == kNowhere || skipped == reserve_) && static_cast<uint32_t>(bytes) == announced_;
        headerEnd_ = kNowhere;
        withheld_ = false;
        if (!isData) {
            // Not libmspack's pattern: no header is due until its next seek
            // to a folder's data. Bytes whose checksum libmspack was told is
            // absent are never passed on unchecked.
            nextHeader_ = kNowhere;
            return !checked;
        }
        reserve_ = skipped;
        nextHeader_ = position + announced_;
        return true;
    }

private:
    static constexpr uint64_t kNowhere = std::numeric_limits<uint64_t>::max();

    uint64_t nextHeader_ = kNowhere;  // where a block header is due
    uint64_t reserve_ = kNowhere;     // bytes between a header and its data, once seen
    uint64_t headerEnd_ = kNowhere;   // of the header just read, until its data is
    uint32_t announced_ = 0;          // the data bytes it announced
    bool withheld_ = false;           // its checksum was checked here and not passed on
};

}  // namespace refhost
