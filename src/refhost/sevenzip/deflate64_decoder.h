// A streaming decoder of Deflate and of Deflate64, the variant 7-Zip writes
// as its method 040109. Deflate64 is Deflate with a window of 64 KiB, the
// length symbol 285 meaning 3 plus 16 extra bits (3 to 65538), and the
// distance symbols 30 and 31 with 14 extra bits each (from 32769 and from
// 49153). Plain Deflate is the same code with those differences off.
//
// Compressed bytes are pulled from a source as they are needed and
// decoded bytes go into the caller's buffer, so memory stays bounded by
// the window and one input buffer whatever the stream claims. Every fault
// of the input is a code, never a read or a write out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace refhost {

enum class DeflateVariant {
    kDeflate,    // 32 KiB window; length 285 is 258; distances 30 and 31 are invalid
    kDeflate64,  // 64 KiB window; the differences above
};

// Why a stream could not be decoded.
enum class DeflateFault {
    kNone,
    kTruncated,       // the input ended before the final block did
    kSourceFailed,    // the source could not read
    kBadBlockType,    // a block of the reserved type 3
    kStoredLength,    // a stored block whose length and its complement disagree
    kBadCodeLengths,  // a code length table that is over-subscribed, repeats nothing or runs past its count
    kBadCode,         // a code no table defines, or a symbol that means nothing here
    kDistanceTooFar,  // a match reaching before the first byte
};

// Where the compressed bytes come from.
class DeflateSource {
public:
    virtual ~DeflateSource() = default;
    // Fills up to buffer.size() bytes of `buffer` and returns their count:
    // 0 at the end of the input, nullopt when reading failed.
    virtual std::optional<size_t> Pull(std::span<uint8_t> buffer) = 0;
};

// A canonical Huffman code read from its code lengths. Codes of up to
// kFastBits bits are found in one look-up; longer ones bit by bit from the
// counts of each length.
class HuffmanTable {
public:
    static constexpr unsigned kMaxBits = 15;
    static constexpr unsigned kFastBits = 9;

    // False when the lengths over-subscribe the code. An incomplete code is
    // taken: a bit string it leaves undefined is a bad code when met.
    bool Build(std::span<const uint8_t> lengths);

    // The fast entry for the next kFastBits bits (least significant first):
    // its symbol and length, or length 0 when the code is longer.
    struct Fast {
        uint16_t symbol = 0;
        uint8_t length = 0;
    };
    Fast fast(uint32_t bits) const { return fast_[bits & ((1u << kFastBits) - 1)]; }

    // The symbol whose code is `code` of `length` bits (first bit most
    // significant), or nullopt when no symbol has it.
    std::optional<uint16_t> Lookup(uint32_t code, unsigned length) const;

private:
    uint16_t counts_[kMaxBits + 1] = {};
    uint32_t firstCode_[kMaxBits + 1] = {};
    uint32_t firstIndex_[kMaxBits + 1] = {};
    std::vector<uint16_t> symbols_;  // ordered by code
    std::vector<Fast> fast_ = std::vector<Fast>(size_t{1} << kFastBits);
};

class Deflate64Decoder {
public:
    static constexpr size_t kWindowSize = size_t{1} << 16;

    Deflate64Decoder(DeflateVariant variant, DeflateSource& source);

    // Decodes up to out.size() bytes into `out` and returns their count.
    // Fewer come only at the end of the stream (finished()) or at a fault
    // (fault()); after either every call returns 0.
    size_t Decode(std::span<uint8_t> out);

    bool finished() const { return state_ == State::kFinished; }
    DeflateFault fault() const { return fault_; }
    uint64_t produced() const { return produced_; }

private:
    enum class State { kBlockHeader, kStored, kCodes, kFinished, kFailed };

    bool Fill(unsigned bits);
    bool Bits(unsigned count, uint32_t* value);
    bool Symbol(const HuffmanTable& table, uint16_t* symbol);
    bool StartBlock();
    bool ReadDynamicTables();
    bool StartMatch(uint16_t symbol);
    size_t CopyStored(std::span<uint8_t> out);
    size_t CopyMatch(std::span<uint8_t> out);
    void Put(uint8_t byte, uint8_t* out) {
        window_[windowPos_] = byte;
        windowPos_ = (windowPos_ + 1) & (kWindowSize - 1);
        *out = byte;
    }
    bool Fail(DeflateFault fault) {
        fault_ = fault;
        state_ = State::kFailed;
        return false;
    }

    const DeflateVariant variant_;
    DeflateSource& source_;
    State state_ = State::kBlockHeader;
    DeflateFault fault_ = DeflateFault::kNone;
    bool finalBlock_ = false;

    // Input: bits not yet used, least significant first, and the pulled
    // bytes they are taken from.
    uint64_t bitBuffer_ = 0;
    unsigned bitCount_ = 0;
    std::vector<uint8_t> input_;
    size_t inputPos_ = 0;
    size_t inputEnd_ = 0;
    bool inputEnded_ = false;

    std::vector<uint8_t> window_ = std::vector<uint8_t>(kWindowSize);
    size_t windowPos_ = 0;
    uint64_t produced_ = 0;

    HuffmanTable literals_;
    HuffmanTable distances_;
    uint32_t storedLeft_ = 0;  // bytes of the stored block still to copy
    uint32_t matchLeft_ = 0;   // bytes of the match still to copy
    uint32_t matchDistance_ = 0;
};

}  // namespace refhost
