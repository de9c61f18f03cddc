/*
 * Decode drives a state machine that reads a block header, then either copies a stored block or
 * decodes Huffman symbols into literals and matches, until the final block ends or a fault stops
 * it. Compressed bytes pass from the source through input_ into a 64-bit buffer, from which Bits
 * and Symbol take them least significant bit first. Decoded bytes go both to the caller and into a
 * circular window that later matches copy from. All progress lives in members, so a call may stop
 * in the middle of a match or stored block when the output is full, and the next one goes on from
 * there. Fail records the fault and moves to kFailed, after which no more is decoded.
 */
#include "refhost/sevenzip/deflate64_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace refhost {
namespace {

constexpr size_t kInputSize = 16 * 1024;
// This is also the most a dynamic block can declare (257 + 31), as 32 is for distances (1 + 31).
// Symbols 286 and 287 have a place in the fixed code but no meaning, so StartMatch refuses them.
constexpr unsigned kMaxLiteralSymbols = 288;
constexpr unsigned kMaxDistanceSymbols = 32;
constexpr uint16_t kEndOfBlock = 256;
constexpr uint16_t kFirstLength = 257;

// The length symbols 257..285: the shortest length of each and its extra bits.
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Deflate64's reading of the last length symbol.
constexpr uint16_t kLongLengthBase = 3;
constexpr uint8_t kLongLengthExtra = 16;

// The distance symbols 0..31; plain Deflate has the first 30.
constexpr std::array<uint32_t, kMaxDistanceSymbols> kDistanceBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, kMaxDistanceSymbols> kDistanceExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr unsigned kDeflateDistanceSymbols = 30;

// The order in which a dynamic block gives the code lengths of its code
// length alphabet.
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Huffman codes arrive first bit most significant, but the bit buffer holds the first bit lowest.
// Turning a code round gives the value it has in the buffer: 110 of length 3 becomes 011, so index
// 3 in the fast table.
uint32_t Reversed(uint32_t code, unsigned length) {
    uint32_t reversed = 0;
    for (unsigned i = 0; i < length; ++i) {
        reversed = (reversed << 1) | (code & 1);
        code >>= 1;
    }
    return reversed;
}

}  // namespace

// Codes are assigned by length, then by symbol order. Lengths {2, 1, 3, 3} give first codes 0, 2
// and 6 for lengths 1 to 3, so symbol 1 is 0, symbol 0 is 10, symbol 2 is 110 and symbol 3 is 111,
// and symbols_ becomes {1, 0, 2, 3}.
bool HuffmanTable::Build(std::span<const uint8_t> lengths) {
    std::fill(std::begin(counts_), std::end(counts_), uint16_t{0});
    for (const uint8_t length : lengths) {
        if (length > kMaxBits) return false;
        ++counts_[length];
    }
    // Length 0 marks a symbol without a code. Left in, its count would shift the first code of
    // length 1 and each one after it.
    counts_[0] = 0;
    int32_t left = 1;
    for (unsigned length = 1; length <= kMaxBits; ++length) {
        // Each step doubles the codes still free and takes those of this length. Three codes of
        // length 1 give 2 - 3 = -1, which is over-subscribed; a positive rest at the end is an
        // incomplete code and passes.
        left = left * 2 - counts_[length];
        if (left < 0) return false;
    }
    uint32_t code = 0;
    uint32_t index = 0;
    for (unsigned length = 1; length <= kMaxBits; ++length) {
        code = (code + counts_[length - 1]) << 1;
        firstCode_[length] = code;
        firstIndex_[length] = index;
        index += counts_[length];
    }
    symbols_.assign(index, 0);
    std::fill(fast_.begin(), fast_.end(), Fast{});
    uint32_t next[kMaxBits + 1] = {};
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        const unsigned length = lengths[symbol];
        if (length == 0) continue;
        const uint32_t rank = next[length]++;
        symbols_[firstIndex_[length] + rank] = static_cast<uint16_t>(symbol);
        if (length <= kFastBits) {
            const Fast entry{static_cast<uint16_t>(symbol), static_cast<uint8_t>(length)};
            // The bits above a short code belong to whatever follows it, so the entry is repeated
            // for each value they can take. Code 110 fills indexes 3, 11, 19 and so on up to 507.
            for (uint32_t bits = Reversed(firstCode_[length] + rank, length); bits < fast_.size();
                 bits += uint32_t{1} << length)
                fast_[bits] = entry;
        }
    }
    return true;
}

// Codes of one length are consecutive, so a range check is enough and the distance from the first
// code is the rank in symbols_. The lower bound is tested first because the subtraction is
// unsigned.
std::optional<uint16_t> HuffmanTable::Lookup(uint32_t code, unsigned length) const {
    if (length == 0 || length > kMaxBits) return std::nullopt;
    if (code < firstCode_[length] || code - firstCode_[length] >= counts_[length]) return std::nullopt;
    return symbols_[firstIndex_[length] + (code - firstCode_[length])];
}

Deflate64Decoder::Deflate64Decoder(DeflateVariant variant, DeflateSource& source)
    : variant_(variant), source_(source), input_(kInputSize) {}

// Makes at least `bits` bits available, pulling input when the buffered bytes run out. At the end
// of the input it returns false without setting a fault, since the caller decides whether the bits
// left are enough; only a failed source sets one here.
bool Deflate64Decoder::Fill(unsigned bits) {
    while (bitCount_ < bits) {
        if (inputPos_ == inputEnd_) {
            if (inputEnded_ || state_ == State::kFailed) return false;
            const std::optional<size_t> pulled = source_.Pull(input_);
            if (!pulled) return Fail(DeflateFault::kSourceFailed);
            if (*pulled == 0) {
                // Remembered so that the source is not pulled again after it has reported its end.
                inputEnded_ = true;
                return false;
            }
            inputPos_ = 0;
            inputEnd_ = std::min(*pulled, input_.size());
        }
        // With at most 56 bits held, a whole byte still fits, so the count stops at 64 at most.
        // Whole bytes are added, which the alignment of stored blocks relies on.
        while (bitCount_ <= 56 && inputPos_ < inputEnd_) {
            bitBuffer_ |= uint64_t{input_[inputPos_++]} << bitCount_;
            bitCount_ += 8;
        }
    }
    return true;
}

// Takes `count` bits, at most 16 here. A count of 0 needs no input and gives 0, which is how
// symbols without extra bits pass through.
bool Deflate64Decoder::Bits(unsigned count, uint32_t* value) {
    if (!Fill(count)) return state_ == State::kFailed ? false : Fail(DeflateFault::kTruncated);
    *value = static_cast<uint32_t>(bitBuffer_ & ((uint64_t{1} << count) - 1));
    bitBuffer_ >>= count;
    bitCount_ -= count;
    return true;
}

bool Deflate64Decoder::Symbol(const HuffmanTable& table, uint16_t* symbol) {
    // Near the end of the input fewer bits than the longest code may be
    // left; the code is then read bit by bit from those there are.
    Fill(HuffmanTable::kMaxBits);
    if (state_ == State::kFailed) return false;
    // With fewer bits than the index uses, the missing ones would read as zeros and could match a
    // code longer than what is left, and bitCount_ would wrap below zero.
    if (bitCount_ >= HuffmanTable::kFastBits) {
        const HuffmanTable::Fast entry = table.fast(static_cast<uint32_t>(bitBuffer_));
        if (entry.length != 0) {
            bitBuffer_ >>= entry.length;
            bitCount_ -= entry.length;
            *symbol = entry.symbol;
            return true;
        }
    }
    // A miss in the fast table consumed nothing, so the code is gathered again from its first bit.
    // Running out of bits is a truncated stream, while 15 bits without a match are a bad code.
    uint32_t code = 0;
    for (unsigned length = 1; length <= HuffmanTable::kMaxBits; ++length) {
        if (length > bitCount_) return Fail(DeflateFault::kTruncated);
        code = (code << 1) | static_cast<uint32_t>((bitBuffer_ >> (length - 1)) & 1);
        if (const std::optional<uint16_t> found = table.Lookup(code, length)) {
            bitBuffer_ >>= length;
            bitCount_ -= length;
            *symbol = *found;
            return true;
        }
    }
    return Fail(DeflateFault::kBadCode);
}

bool Deflate64Decoder::StartBlock() {
    uint32_t header = 0;
    if (!Bits(3, &header)) return false;
    // The lowest bit marks the final block and the other two are the type: a header of 5 is a
    // final block of type 2.
    finalBlock_ = (header & 1) != 0;
    switch (header >> 1) {
        case 0: {
            // A stored block starts at a byte: the rest of this one is skipped.
            const unsigned skip = bitCount_ % 8;
            // Because Fill adds whole bytes, the count modulo 8 is what is left of the current
            // byte. With 64 bits loaded and 3 used by the header, 61 remain, 5 are dropped and 7
            // whole bytes stay.
            bitBuffer_ >>= skip;
            bitCount_ -= skip;
            uint32_t length = 0;
            uint32_t complement = 0;
            if (!Bits(16, &length) || !Bits(16, &complement)) return false;
            // The mask drops the upper half that the 32-bit complement sets: length 0x0005 goes
            // with 0xFFFA.
            if (length != (~complement & 0xFFFF)) return Fail(DeflateFault::kStoredLength);
            storedLeft_ = length;
            state_ = State::kStored;
            return true;
        }
        case 1: {
            std::array<uint8_t, kMaxLiteralSymbols> literals{};
            std::fill(literals.begin(), literals.begin() + 144, uint8_t{8});
            std::fill(literals.begin() + 144, literals.begin() + 256, uint8_t{9});
            std::fill(literals.begin() + 256, literals.begin() + 280, uint8_t{7});
            std::fill(literals.begin() + 280, literals.end(), uint8_t{8});
            std::array<uint8_t, kMaxDistanceSymbols> distances{};
            distances.fill(5);
            // The results need no check: these constant lengths fill both codes exactly, with
            // nothing over-subscribed.
            literals_.Build(literals);
            distances_.Build(distances);
            state_ = State::kCodes;
            return true;
        }
        case 2:
            if (!ReadDynamicTables()) return false;
            state_ = State::kCodes;
            return true;
        default: return Fail(DeflateFault::kBadBlockType);
    }
}

bool Deflate64Decoder::ReadDynamicTables() {
    uint32_t literalCount = 0;
    uint32_t distanceCount = 0;
    uint32_t codeLengthCount = 0;
    if (!Bits(5, &literalCount) || !Bits(5, &distanceCount) || !Bits(4, &codeLengthCount)) return false;
    literalCount += 257;
    distanceCount += 1;
    codeLengthCount += 4;

    // Lengths the block does not send stay 0, so those symbols have no code.
    std::array<uint8_t, kCodeLengthOrder.size()> codeLengths{};
    for (uint32_t i = 0; i < codeLengthCount; ++i) {
        uint32_t length = 0;
        if (!Bits(3, &length)) return false;
        codeLengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(length);
    }
    HuffmanTable codeLengthTable;
    if (!codeLengthTable.Build(codeLengths)) return Fail(DeflateFault::kBadCodeLengths);

    // The literal and distance lengths are one sequence: a repeat may run
    // from one into the other.
    std::array<uint8_t, kMaxLiteralSymbols + kMaxDistanceSymbols> lengths{};
    // At most 288 + 32 = 320, the size of `lengths`, so the writes below stay inside it as long as
    // `filled` does not pass `total`.
    const uint32_t total = literalCount + distanceCount;
    uint32_t filled = 0;
    while (filled < total) {
        uint16_t symbol = 0;
        if (!Symbol(codeLengthTable, &symbol)) return false;
        if (symbol < 16) {
            lengths[filled++] = static_cast<uint8_t>(symbol);
            continue;
        }
        // Symbol 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros and 18 gives
        // 11 to 138 zeros.
        uint8_t value = 0;
        uint32_t repeat = 0;
        if (symbol == 16) {
            if (filled == 0) return Fail(DeflateFault::kBadCodeLengths);
            value = lengths[filled - 1];
            if (!Bits(2, &repeat)) return false;
            repeat += 3;
        } else if (symbol == 17) {
            if (!Bits(3, &repeat)) return false;
            repeat += 3;
        } else {
            if (!Bits(7, &repeat)) return false;
            repeat += 11;
        }
        // The subtraction cannot wrap, since `filled` is below `total` here. With 250 of 258
        // lengths filled, a repeat of 11 is refused because 8 remain.
        if (repeat > total - filled) return Fail(DeflateFault::kBadCodeLengths);
        std::fill_n(lengths.begin() + filled, repeat, value);
        filled += repeat;
    }
    // A block with no end-of-block code could never end.
    if (lengths[kEndOfBlock] == 0) return Fail(DeflateFault::kBadCodeLengths);
    const std::span<const uint8_t> all(lengths.data(), total);
    // A distance table with no codes at all is accepted, as a block of literals alone needs none;
    // a match in such a block then fails in Symbol.
    if (!literals_.Build(all.first(literalCount)) || !distances_.Build(all.subspan(literalCount)))
        return Fail(DeflateFault::kBadCodeLengths);
    return true;
}

// Expects a symbol above kEndOfBlock. Symbol 266 has index 9, base 13 and one extra bit, so it
// means 13 or 14 bytes. The match members are set only once length and distance are both valid,
// and CopyMatch does the copying.
bool Deflate64Decoder::StartMatch(uint16_t symbol) {
    const unsigned lengthIndex = symbol - kFirstLength;
    if (lengthIndex >= kLengthBase.size()) return Fail(DeflateFault::kBadCode);
    const bool longLength = variant_ == DeflateVariant::kDeflate64 && lengthIndex == kLengthBase.size() - 1;
    uint32_t extra = 0;
    if (!Bits(longLength ? kLongLengthExtra : kLengthExtra[lengthIndex], &extra)) return false;
    const uint32_t length = (longLength ? kLongLengthBase : kLengthBase[lengthIndex]) + extra;

    uint16_t distanceSymbol = 0;
    if (!Symbol(distances_, &distanceSymbol)) return false;
    const unsigned distanceSymbols =
        variant_ == DeflateVariant::kDeflate64 ? kMaxDistanceSymbols : kDeflateDistanceSymbols;
    if (distanceSymbol >= distanceSymbols) return Fail(DeflateFault::kBadCode);
    if (!Bits(kDistanceExtra[distanceSymbol], &extra)) return false;
    const uint32_t distance = kDistanceBase[distanceSymbol] + extra;
    // The window starts as zeros, so without this check a match could copy bytes that were never
    // decoded. The largest distance, 49153 + 16383 = 65536, just fits the window.
    if (distance > produced_) return Fail(DeflateFault::kDistanceTooFar);
    matchLeft_ = length;
    matchDistance_ = distance;
    return true;
}

// Relies on StartBlock having aligned the bit buffer to a byte. Fewer bytes than wanted come back
// only when the input fails or ends, and those copied before that still count.
size_t Deflate64Decoder::CopyStored(std::span<uint8_t> out) {
    const size_t wanted = std::min<size_t>(storedLeft_, out.size());
    size_t done = 0;
    // Whole bytes left in the bit buffer come first, then the input's.
    while (done < wanted && bitCount_ >= 8) {
        Put(static_cast<uint8_t>(bitBuffer_), &out[done++]);
        bitBuffer_ >>= 8;
        bitCount_ -= 8;
    }
    while (done < wanted) {
        if (inputPos_ == inputEnd_) {
            // Fill pulls the next input into the bit buffer; it is used from there.
            if (!Fill(8)) {
                if (state_ != State::kFailed) Fail(DeflateFault::kTruncated);
                break;
            }
            while (done < wanted && bitCount_ >= 8) {
                Put(static_cast<uint8_t>(bitBuffer_), &out[done++]);
                bitBuffer_ >>= 8;
                bitCount_ -= 8;
            }
            continue;
        }
        // The bit buffer is empty at this point, so bytes can be taken straight from input_
        // without getting ahead of earlier ones.
        const size_t count = std::min(wanted - done, inputEnd_ - inputPos_);
        const uint8_t* from = input_.data() + inputPos_;
        std::memcpy(out.data() + done, from, count);
        for (size_t copied = 0; copied < count;) {
            // The copy is split where the window ends: 1000 bytes at position 65000 go as 536 to
            // its end and 464 to its start.
            const size_t run = std::min(count - copied, kWindowSize - windowPos_);
            std::memcpy(window_.data() + windowPos_, from + copied, run);
            windowPos_ = (windowPos_ + run) & (kWindowSize - 1);
            copied += run;
        }
        inputPos_ += count;
        done += count;
    }
    storedLeft_ -= static_cast<uint32_t>(done);
    produced_ += done;
    return done;
}

size_t Deflate64Decoder::CopyMatch(std::span<uint8_t> out) {
    const size_t count = std::min<size_t>(matchLeft_, out.size());
    // Copying goes byte by byte because a match may overlap its own output: distance 1 repeats the
    // last byte. Put advances windowPos_, so the fixed distance moves along with it, and the mask
    // turns position 2 less 5 into 65533. At distance 65536 the byte is read before Put overwrites
    // the same slot.
    for (size_t i = 0; i < count; ++i) Put(window_[(windowPos_ - matchDistance_) & (kWindowSize - 1)], &out[i]);
    matchLeft_ -= static_cast<uint32_t>(count);
    produced_ += count;
    return count;
}

size_t Deflate64Decoder::Decode(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        if (state_ == State::kFinished || state_ == State::kFailed) break;
        if (state_ == State::kBlockHeader) {
            // The flag still belongs to the block that just ended; before the first header it is
            // false.
            if (finalBlock_) {
                state_ = State::kFinished;
                break;
            }
            // The result can be ignored, since a failure changes state_ and the loop stops on
            // that; the same holds for StartMatch below.
            StartBlock();
        } else if (state_ == State::kStored) {
            if (storedLeft_ == 0) {
                state_ = State::kBlockHeader;
                continue;
            }
            done += CopyStored(out.subspan(done));
        } else if (matchLeft_ != 0) {
            // A match cut short by a full buffer is completed here before another symbol is read.
            done += CopyMatch(out.subspan(done));
        } else {
            uint16_t symbol = 0;
            if (!Symbol(literals_, &symbol)) break;
            if (symbol < kEndOfBlock) {
                Put(static_cast<uint8_t>(symbol), &out[done++]);
                ++produced_;
            } else if (symbol == kEndOfBlock) {
                state_ = State::kBlockHeader;
            } else {
                StartMatch(symbol);
            }
        }
    }
    // The output may fill just as the final block ends.
    if (finalBlock_ && (state_ == State::kBlockHeader || (state_ == State::kStored && storedLeft_ == 0)))
        state_ = State::kFinished;
    // When the output fills before the final block's end symbol is read, the stream is not yet
    // finished; another call with room for at least one byte reads it.
    return done;
}

}  // namespace refhost
