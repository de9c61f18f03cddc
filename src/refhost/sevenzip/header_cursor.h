// Reads the fields of a 7z header from bytes in memory: its variable-length
// numbers, little-endian integers and bit vectors. A read past the end marks
// the cursor failed and yields zeros, so a parser checks once, at the end of
// a block, rather than after every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace refhost {

class HeaderCursor {
public:
    HeaderCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool failed() const { return failed_; }
    size_t left() const { return size_ - at_; }
    void Fail() { failed_ = true; }

    uint8_t Byte() {
        if (!Have(1)) return 0;
        return data_[at_++];
    }

    // The leading one bits of the first byte count the bytes that follow,
    // low byte first; the first byte's remaining bits are the high part.
    uint64_t Number() {
        const uint8_t first = Byte();
        uint64_t value = 0;
        int extra = 0;
        for (uint8_t mask = 0x80; extra < 8 && (first & mask) != 0; mask = static_cast<uint8_t>(mask >> 1)) ++extra;
        if (!Have(static_cast<size_t>(extra))) return 0;
        for (int i = 0; i < extra; ++i) value |= uint64_t{data_[at_++]} << (8 * i);
        if (extra < 8) value |= uint64_t{static_cast<uint8_t>(first & (0xFFu >> (extra + 1)))} << (8 * extra);
        return value;
    }

    // A count of items that each take at least `bytesEach` of the bytes
    // left: a larger one fails, so no list is sized from a forged count.
    uint64_t Count(size_t bytesEach) {
        const uint64_t count = Number();
        if (bytesEach != 0 && count > left() / bytesEach) {
            Fail();
            return 0;
        }
        return count;
    }

    uint32_t UInt32() { return static_cast<uint32_t>(Little(4)); }
    uint64_t UInt64() { return Little(8); }

    // `count` bytes in place, or null when fewer are left.
    const uint8_t* Take(uint64_t count) {
        if (!Have(count)) return nullptr;
        const uint8_t* at = data_ + at_;
        at_ += static_cast<size_t>(count);
        return at;
    }
    void Skip(uint64_t count) { Take(count); }

    // `count` bits, the first in the high bit of the first byte.
    std::vector<bool> Bits(uint64_t count) {
        const uint8_t* bytes = Take((count + 7) / 8);
        if (bytes == nullptr) return {};
        std::vector<bool> bits(static_cast<size_t>(count));
        for (size_t i = 0; i < bits.size(); ++i) bits[i] = (bytes[i / 8] & (0x80 >> (i % 8))) != 0;
        return bits;
    }

    // 7z's "all defined" byte, then the bits when it is 0; `count` is one
    // the caller has bounded already.
    std::vector<bool> DefinedBits(uint64_t count) {
        if (Byte() != 0) return failed_ ? std::vector<bool>{} : std::vector<bool>(static_cast<size_t>(count), true);
        return Bits(count);
    }

private:
    bool Have(uint64_t count) {
        if (failed_ || count > size_ - at_) {
            failed_ = true;
            return false;
        }
        return true;
    }

    uint64_t Little(int bytes) {
        if (!Have(static_cast<size_t>(bytes))) return 0;
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= uint64_t{data_[at_++]} << (8 * i);
        return value;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool failed_ = false;
};

}  // namespace refhost
