// The Deflate and Deflate64 decoder on its own: plain Deflate streams that
// zlib makes (stored, fixed and dynamic blocks), Deflate64 streams that 7zz
// writes into 7z archives on data with far distances and long runs, blocks
// made bit by bit for what the tools seldom write (the longest length, the
// farthest distance), read in pieces of every size; and damaged, truncated
// and unreadable input, each failing with its own fault. Then 7z archives
// of Deflate64 folders that 7zz makes, extracted through the command.
#include "refhost/sevenzip/deflate64_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command_under_test.h"
#include "refhost/sevenzip/coder_stage.h"
#include "tools.h"

namespace rt {
namespace {

using refhost::DeflateFault;
using refhost::DeflateVariant;

// The input in pulls of at most `step` bytes, failing once `failAt` bytes
// have been given.
class BytesSource : public refhost::DeflateSource {
public:
    explicit BytesSource(std::string bytes, size_t step = SIZE_MAX, size_t failAt = SIZE_MAX)
        : bytes_(std::move(bytes)), step_(step), failAt_(failAt) {}
    std::optional<size_t> Pull(std::span<uint8_t> buffer) override {
        if (pos_ >= failAt_) return std::nullopt;
        const size_t count = std::min({buffer.size(), step_, bytes_.size() - pos_, failAt_ - pos_});
        std::copy_n(bytes_.data() + pos_, count, buffer.data());
        pos_ += count;
        return count;
    }

private:
    std::string bytes_;
    size_t step_;
    size_t failAt_;
    size_t pos_ = 0;
};

struct Decoded {
    std::string bytes;
    bool finished = false;
    DeflateFault fault = DeflateFault::kNone;
};

// Decodes the whole stream into buffers of `outStep` bytes; at most
// `limit` bytes are taken, so damage that decodes on and on stops.
Decoded Decode(DeflateVariant variant, refhost::DeflateSource& source, size_t outStep = 65536,
               size_t limit = 64 << 20) {
    refhost::Deflate64Decoder decoder(variant, source);
    Decoded result;
    std::vector<uint8_t> buffer(outStep);
    while (result.bytes.size() < limit) {
        const size_t count = decoder.Decode(buffer);
        EXPECT_LE(count, buffer.size());
        result.bytes.append(reinterpret_cast<const char*>(buffer.data()), count);
        if (count < buffer.size()) break;
    }
    // Once ended, a decoder stays ended.
    if (result.bytes.size() < limit) {
        EXPECT_EQ(decoder.Decode(buffer), 0u);
    }
    EXPECT_EQ(decoder.produced(), result.bytes.size());
    result.finished = decoder.finished();
    result.fault = decoder.fault();
    EXPECT_FALSE(result.finished && result.fault != DeflateFault::kNone);
    return result;
}

Decoded Decode(DeflateVariant variant, const std::string& stream, size_t inStep = SIZE_MAX, size_t outStep = 65536) {
    BytesSource source(stream, inStep);
    return Decode(variant, source, outStep);
}

// Raw Deflate by zlib at `level` with `strategy`.
std::string ZlibDeflate(const std::string& data, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Text, noise, and a run: matches near and far, literals, long lengths.
std::string MixedBytes() {
    return TextBytes(120000, 3) + NoiseBytes(20000, 4) + std::string(5000, 'r') + TextBytes(60000, 3);
}

unsigned FirstBlockType(const std::string& stream) { return (static_cast<uint8_t>(stream[0]) >> 1) & 3; }

struct ZlibCase {
    const char* name;
    int level;
    int strategy;
    unsigned blockType;  // of the first block
};

TEST(DeflateDecoder, ReadsZlibsBlocksOfEachKind) {
    const ZlibCase cases[] = {
        {"stored", 0, Z_DEFAULT_STRATEGY, 0},   {"fixed", 6, Z_FIXED, 1},
        {"dynamic", 9, Z_DEFAULT_STRATEGY, 2},  {"fastest", 1, Z_DEFAULT_STRATEGY, 2},
        {"huffman only", 6, Z_HUFFMAN_ONLY, 2}, {"runs", 6, Z_RLE, 2},
    };
    const std::string data = MixedBytes();
    for (const ZlibCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = ZlibDeflate(data, c.level, c.strategy);
        ASSERT_EQ(FirstBlockType(stream), c.blockType);
        for (const DeflateVariant variant : {DeflateVariant::kDeflate, DeflateVariant::kDeflate64}) {
            if (variant == DeflateVariant::kDeflate64 && c.blockType != 0) continue;  // the codes differ
            const Decoded decoded = Decode(variant, stream);
            EXPECT_EQ(decoded.fault, DeflateFault::kNone);
            EXPECT_TRUE(decoded.finished);
            EXPECT_TRUE(decoded.bytes == data);
        }
    }
}

TEST(DeflateDecoder, ReadsAnEmptyStream) {
    for (const int level : {0, 6}) {
        const Decoded decoded = Decode(DeflateVariant::kDeflate, ZlibDeflate("", level, Z_DEFAULT_STRATEGY));
        EXPECT_TRUE(decoded.finished);
        EXPECT_EQ(decoded.bytes, "");
    }
}

TEST(DeflateDecoder, GivesTheSameBytesInPiecesOfAnySize) {
    const std::string data = MixedBytes().substr(0, 40000);
    for (const int level : {0, 1, 9}) {
        const std::string stream = ZlibDeflate(data, level, Z_DEFAULT_STRATEGY);
        for (const auto& [inStep, outStep] :
             {std::pair<size_t, size_t>{1, 1}, {1, 65536}, {3, 7}, {65536, 1}, {4096, 4099}, {stream.size(), 258}}) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", in " << inStep << ", out " << outStep);
            const Decoded decoded = Decode(DeflateVariant::kDeflate, stream, inStep, outStep);
            EXPECT_TRUE(decoded.finished);
            EXPECT_TRUE(decoded.bytes == data);
        }
    }
}

// The packed stream of a 7z archive of one file in one folder with its
// header stored plain: from the end of the start header to the header.
std::string SevenZipPackedStream(const std::string& archive) {
    constexpr size_t kStartHeader = 32;
    uint64_t headerOffset = 0;
    for (int i = 7; i >= 0; --i) headerOffset = (headerOffset << 8) | static_cast<uint8_t>(archive[12 + i]);
    EXPECT_LE(kStartHeader + headerOffset, archive.size());
    return archive.substr(kStartHeader, headerOffset);
}

// 40 KiB of noise over and over: every match reaches past 32 KiB. Then a
// run far longer than 258, and text.
std::string FarBytes() {
    const std::string block = NoiseBytes(40 * 1024, 11);
    std::string data;
    for (int i = 0; i < 4; ++i) data += block;
    return data + std::string(70000, 'z') + TextBytes(50000, 12) + block;
}

TEST(Deflate64Decoder, ReadsWhat7zzWrites) {
    ScratchDir dir;
    const std::string data = FarBytes();
    WriteFile(dir / "data", data);
    for (const char* level : {"-mx1", "-mx5", "-mx9"}) {
        SCOPED_TRACE(level);
        const fs::path archive = dir / (std::string(level) + ".7z");
        const RunResult made = RunTool(
            {"7zz", "a", "-bd", "-m0=Deflate64", level, "-mhc=off", "-mf=off", archive.string(), "data"}, dir.path());
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
        const std::string stream = SevenZipPackedStream(ReadFile(archive));
        ASSERT_LT(stream.size(), data.size() / 2);  // compressed: the far matches were found

        const Decoded decoded = Decode(DeflateVariant::kDeflate64, stream, 5000, 1000);
        EXPECT_EQ(decoded.fault, DeflateFault::kNone);
        EXPECT_TRUE(decoded.finished);
        EXPECT_TRUE(decoded.bytes == data);

        // Read as plain Deflate the same stream goes wrong: it uses what
        // only Deflate64 has.
        EXPECT_FALSE(Decode(DeflateVariant::kDeflate, stream).bytes == data);
    }
}

// Deflate bits, least significant first; Huffman codes go most
// significant bit first.
class BitWriter {
public:
    // At most 32 bits.
    void Bits(uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) Bit((value >> i) & 1);
    }
    void Code(uint32_t code, unsigned length) {
        for (unsigned i = length; i-- > 0;) Bit((code >> i) & 1);
    }
    // A symbol of the fixed literal/length code.
    void Fixed(unsigned symbol) {
        if (symbol < 144) return Code(0x30 + symbol, 8);
        if (symbol < 256) return Code(0x190 + symbol - 144, 9);
        if (symbol < 280) return Code(symbol - 256, 7);
        Code(0xC0 + symbol - 280, 8);
    }
    void FixedDistance(unsigned symbol) { Code(symbol, 5); }
    void Align() {
        while (used_ != 0) Bit(0);
    }
    void Byte(uint8_t byte) { Bits(byte, 8); }
    const std::string& bytes() const { return bytes_; }

private:
    void Bit(uint32_t bit) {
        if (used_ == 0) bytes_ += '\0';
        bytes_.back() = static_cast<char>(bytes_.back() | (bit << used_));
        used_ = (used_ + 1) % 8;
    }
    std::string bytes_;
    unsigned used_ = 0;
};

void StoredBlock(BitWriter& w, bool final, const std::string& bytes) {
    w.Bits(final ? 1 : 0, 1);
    w.Bits(0, 2);
    w.Align();
    w.Bits(static_cast<uint32_t>(bytes.size()), 16);
    w.Bits(static_cast<uint32_t>(~bytes.size() & 0xFFFF), 16);
    for (const char c : bytes) w.Byte(static_cast<uint8_t>(c));
}

void FixedHeader(BitWriter& w, bool final) {
    w.Bits(final ? 1 : 0, 1);
    w.Bits(1, 2);
}

TEST(Deflate64Decoder, ReadsTheLongestLengthAndTheFarthestDistance) {
    const std::string first = NoiseBytes(65535, 21);
    BitWriter w;
    StoredBlock(w, false, first);
    FixedHeader(w, true);
    w.Fixed('!');
    // 65536 back: the first byte of all.
    w.Fixed(284);
    w.Bits(3, 5);  // 227 + 3 = 230
    w.FixedDistance(31);
    w.Bits(16383, 14);
    // 3 + 65535: the longest length, a run of the byte before.
    w.Fixed(285);
    w.Bits(65535, 16);
    w.FixedDistance(0);
    w.Fixed(256);

    const std::string withFarMatch = first + "!" + first.substr(0, 230);
    const std::string expected = withFarMatch + std::string(65538, withFarMatch.back());
    for (const size_t outStep : {size_t{1} << 20, size_t{1000}}) {
        const Decoded decoded = Decode(DeflateVariant::kDeflate64, w.bytes(), 999, outStep);
        EXPECT_EQ(decoded.fault, DeflateFault::kNone);
        EXPECT_TRUE(decoded.finished);
        EXPECT_EQ(decoded.bytes.size(), expected.size());
        EXPECT_TRUE(decoded.bytes == expected);
    }
    // Plain Deflate has neither: 285 is 258 with no extra bits, and the
    // distance symbol 31 is invalid.
    EXPECT_EQ(Decode(DeflateVariant::kDeflate, w.bytes()).fault, DeflateFault::kBadCode);
}

TEST(DeflateDecoder, Length285IsPlainDeflates258) {
    BitWriter w;
    FixedHeader(w, true);
    w.Fixed('q');
    w.Fixed(285);
    w.FixedDistance(0);
    w.Fixed(256);
    const Decoded decoded = Decode(DeflateVariant::kDeflate, w.bytes());
    EXPECT_TRUE(decoded.finished);
    EXPECT_EQ(decoded.bytes, std::string(259, 'q'));
}

// A dynamic block header whose code length code gives the code lengths
// symbols 16, 17, 18 and 0 the lengths `lengths`, for 257 literal and one
// distance length.
BitWriter DynamicHeader(std::array<unsigned, 4> lengths) {
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(2, 2);
    w.Bits(0, 5);  // 257 literal lengths
    w.Bits(0, 5);  // 1 distance length
    w.Bits(0, 4);  // 4 code length lengths
    for (const unsigned length : lengths) w.Bits(length, 3);
    return w;
}

struct DamageCase {
    const char* name;
    std::string stream;
    DeflateFault fault;
    DeflateVariant variant = DeflateVariant::kDeflate64;
};

std::vector<DamageCase> DamageCases() {
    std::vector<DamageCase> cases;
    {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(3, 2);
        cases.push_back({"reserved block type", w.bytes(), DeflateFault::kBadBlockType});
    }
    {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(0, 2);
        w.Align();
        w.Bits(5, 16);
        w.Bits(5, 16);
        for (int i = 0; i < 5; ++i) w.Byte(0);
        cases.push_back({"stored length not complemented", w.bytes(), DeflateFault::kStoredLength});
    }
    {
        BitWriter w;
        FixedHeader(w, true);
        w.Fixed('a');
        w.Fixed(257);
        w.FixedDistance(1);  // 2 back, after one byte
        w.Fixed(256);
        cases.push_back({"distance before the first byte", w.bytes(), DeflateFault::kDistanceTooFar});
    }
    {
        BitWriter w;
        StoredBlock(w, false, std::string(40000, 's'));
        FixedHeader(w, true);
        w.Fixed(257);
        w.FixedDistance(30);
        w.Bits(0, 14);
        w.Fixed(256);
        cases.push_back(
            {"plain Deflate's invalid distance symbol", w.bytes(), DeflateFault::kBadCode, DeflateVariant::kDeflate});
    }
    for (const unsigned symbol : {286u, 287u}) {
        BitWriter w;
        FixedHeader(w, true);
        w.Fixed('a');
        w.Fixed(symbol);
        w.FixedDistance(0);
        w.Fixed(256);
        cases.push_back({"length symbol beyond 285", w.bytes(), DeflateFault::kBadCode});
    }
    {
        // 0 is '0', 16 is '1': a repeat with nothing before it.
        BitWriter w = DynamicHeader({1, 0, 0, 1});
        w.Code(1, 1);
        w.Bits(0, 2);
        cases.push_back({"repeat of no length", w.bytes(), DeflateFault::kBadCodeLengths});
    }
    {
        BitWriter w = DynamicHeader({1, 1, 1, 0});
        w.Bits(0, 16);
        cases.push_back({"over-subscribed code length code", w.bytes(), DeflateFault::kBadCodeLengths});
    }
    {
        // 0 is '0', 18 is '1': zeros past the 258 lengths.
        BitWriter w = DynamicHeader({0, 0, 1, 1});
        w.Code(1, 1);
        w.Bits(127, 7);
        w.Code(1, 1);
        w.Bits(127, 7);
        cases.push_back({"lengths past their count", w.bytes(), DeflateFault::kBadCodeLengths});
    }
    {
        // 258 zeros exactly: no end-of-block code.
        BitWriter w = DynamicHeader({0, 0, 1, 1});
        w.Code(1, 1);
        w.Bits(127, 7);
        w.Code(1, 1);
        w.Bits(109, 7);
        w.Bits(0, 16);
        cases.push_back({"no end-of-block code", w.bytes(), DeflateFault::kBadCodeLengths});
    }
    {
        // An incomplete literal code: 'a' is '0', the end of block '10',
        // and '11' begins no code.
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(2, 2);
        w.Bits(0, 5);   // 257 literal lengths
        w.Bits(0, 5);   // 1 distance length
        w.Bits(15, 4);  // all 19 code length lengths
        // The code lengths 0, 1, 2 and the run of zeros (18) have 2 bits each.
        for (const unsigned symbol : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15})
            w.Bits(symbol == 0 || symbol == 1 || symbol == 2 || symbol == 18 ? 2 : 0, 3);
        auto zeros = [&w](unsigned count) {
            w.Code(3, 2);
            w.Bits(count - 11, 7);
        };
        zeros(97);
        w.Code(1, 2);  // 'a'
        zeros(138);
        zeros(20);
        w.Code(2, 2);  // the end of block
        w.Code(0, 2);  // no distance code
        w.Code(0, 1);  // 'a'
        w.Code(3, 2);
        w.Bits(0, 16);
        cases.push_back({"a code the table leaves undefined", w.bytes(), DeflateFault::kBadCode});
    }
    {
        BitWriter w;
        FixedHeader(w, false);
        w.Fixed('a');
        w.Fixed(256);
        cases.push_back({"no final block", w.bytes(), DeflateFault::kTruncated});
    }
    return cases;
}

TEST(DeflateDecoder, FailsOnDamageWithItsFault) {
    for (const DamageCase& c : DamageCases()) {
        SCOPED_TRACE(c.name);
        const Decoded decoded = Decode(c.variant, c.stream);
        EXPECT_FALSE(decoded.finished);
        EXPECT_EQ(decoded.fault, c.fault);
    }
}

TEST(DeflateDecoder, FailsOnEveryTruncation) {
    const std::string data = MixedBytes().substr(0, 20000);
    for (const int level : {0, 6}) {
        const std::string stream = ZlibDeflate(data, level, Z_DEFAULT_STRATEGY);
        for (size_t size = 0; size < stream.size(); size += (size < 64 || stream.size() - size < 64) ? 1 : 97) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", " << size << " of " << stream.size());
            const Decoded decoded = Decode(DeflateVariant::kDeflate, stream.substr(0, size));
            EXPECT_FALSE(decoded.finished);
            EXPECT_EQ(decoded.fault, DeflateFault::kTruncated);
            EXPECT_TRUE(data.starts_with(decoded.bytes));
        }
    }
}

TEST(DeflateDecoder, ReportsTheSourcesFailure) {
    const std::string data = MixedBytes();
    const std::string stream = ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY);
    for (const size_t failAt : {size_t{0}, size_t{1}, stream.size() / 2}) {
        SCOPED_TRACE(failAt);
        BytesSource source(stream, 100, failAt);
        const Decoded decoded = Decode(DeflateVariant::kDeflate, source);
        EXPECT_FALSE(decoded.finished);
        EXPECT_EQ(decoded.fault, DeflateFault::kSourceFailed);
        EXPECT_TRUE(data.starts_with(decoded.bytes));
    }
}

// Every byte of a real stream changed in turn: the decoder ends, finished
// or with a fault, within the bytes such a stream can make (the sanitizer
// builds see any read or write out of bounds).
TEST(Deflate64Decoder, EndsOnEveryDamagedByte) {
    const std::string data = MixedBytes().substr(0, 30000);
    const std::string stream = ZlibDeflate(data, 9, Z_DEFAULT_STRATEGY);
    size_t faults = 0;
    for (size_t at = 0; at < stream.size(); at += (at < 96 ? 1 : 101)) {
        for (const uint8_t flip : {0x01, 0xFF}) {
            std::string damaged = stream;
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            for (const DeflateVariant variant : {DeflateVariant::kDeflate, DeflateVariant::kDeflate64}) {
                BytesSource source(damaged);
                const Decoded decoded = Decode(variant, source, 65536, 1 << 20);
                EXPECT_LT(decoded.bytes.size(), size_t{1} << 20);
                if (decoded.fault != DeflateFault::kNone) ++faults;
            }
        }
    }
    EXPECT_GT(faults, 0u);
}

// The packed stream to a stage, in reads of at most 10000 bytes, failing
// as the archive's stream would once `failAt` bytes have been read.
class PackedSource : public refhost::ByteSource {
public:
    PackedSource(std::string bytes, size_t failAt) : bytes_(std::move(bytes)), failAt_(failAt) {}
    int32_t Read(uint8_t* buffer, size_t count, size_t* got, refhost::Diagnostic* failure) override {
        *got = 0;
        if (pos_ >= failAt_) {
            *failure = {refhost::ErrorKind::kIo, "the archive could not be read"};
            return refhost::kErrIo;
        }
        if (pos_ == bytes_.size()) return refhost::kEndOfData;
        *got = std::min({count, size_t{10000}, bytes_.size() - pos_, failAt_ - pos_});
        std::copy_n(bytes_.data() + pos_, *got, buffer);
        pos_ += *got;
        return refhost::kOk;
    }

private:
    std::string bytes_;
    size_t failAt_;
    size_t pos_ = 0;
};

struct StageCase {
    const char* name;
    int64_t outAdjust = 0;  // the output size the folder gives, against the data's
    int64_t inAdjust = 0;   // the input size it gives, against the stream's
    size_t failAt = SIZE_MAX;
    int32_t status = refhost::kEndOfData;  // the last read's
    refhost::ErrorKind kind = refhost::ErrorKind::kNone;
};

// The folder decoder's stage for method 04 01 09 gives exactly the sizes
// the folder states: a stream that goes on past them or ends short of them
// is damage, and a failing read below is passed up as it came.
TEST(Deflate64Stage, GivesTheFoldersSizeAndNothingElse) {
    ScratchDir dir;
    const std::string data = FarBytes();
    WriteFile(dir / "far.bin", data);
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-m0=Deflate64", "-mhc=off", "one.7z", "far.bin"}, dir.path()).exitCode, 0);
    const std::string stream = SevenZipPackedStream(ReadFile(dir / "one.7z"));
    const refhost::StageMethod* method = refhost::FindStageMethod({0x04, 0x01, 0x09});
    ASSERT_NE(method, nullptr);
    EXPECT_FALSE(method->libarchiveDecodes);

    using refhost::ErrorKind;
    const StageCase cases[] = {
        {"the sizes of the data"},
        {"output past the folder's size", -1, 0, SIZE_MAX, refhost::kErrDamaged, ErrorKind::kDamaged},
        {"output short of the folder's size", 1, 0, SIZE_MAX, refhost::kErrDamaged, ErrorKind::kDamaged},
        {"input cut short", 0, -100, SIZE_MAX, refhost::kErrDamaged, ErrorKind::kDamaged},
        {"a failing read", 0, 0, stream.size() / 2, refhost::kErrIo, ErrorKind::kIo},
    };
    const refhost::HeaderCoder coder{{0x04, 0x01, 0x09}, {}, 1, 1};
    for (const StageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t outSize = data.size() + c.outAdjust;
        const uint64_t inSize = stream.size() + c.inAdjust;
        refhost::StageSetup setup;
        setup.coder = &coder;
        setup.outSize = outSize;
        setup.inputs.push_back(std::make_unique<PackedSource>(stream, c.failAt));
        setup.inSizes.push_back(inSize);
        std::unique_ptr<refhost::ByteSource> stage;
        refhost::Diagnostic failure;
        ASSERT_TRUE(method->make(std::move(setup), &stage, &failure)) << failure.message;

        std::string out;
        std::vector<uint8_t> buffer(30000);
        int32_t status = refhost::kOk;
        while (status == refhost::kOk) {
            size_t got = 0;
            status = stage->Read(buffer.data(), buffer.size(), &got, &failure);
            out.append(reinterpret_cast<const char*>(buffer.data()), got);
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_LE(out.size(), outSize);
        EXPECT_TRUE(data.starts_with(out));
        if (c.status == refhost::kEndOfData) {
            EXPECT_EQ(out.size(), data.size());
        }
    }
}

// Files that make Deflate64 reach far and match long, a small and an empty
// one, in a folder.
std::map<std::string, std::string> ArchivedFiles() {
    return {{"far.bin", FarBytes()},
            {"text.txt", TextBytes(100000, 31)},
            {"sub/small.txt", "a little text\n"},
            {"sub/empty", ""}};
}

struct ArchiveCase {
    const char* name;
    std::vector<std::string> options;
};

TEST(Deflate64Archive, ExtractsWhat7zzMakesByteForByte) {
    const ArchiveCase cases[] = {
        {"solid", {}},
        {"a folder a file", {"-ms=off"}},
        {"fastest", {"-mx1"}},
        {"ultra", {"-mx9", "-ms=off"}},
        {"under the ARM64 filter", {"-mf=ARM64"}},
        {"under the x86 filter", {"-mf=BCJ", "-ms=off"}},
    };
    ScratchDir dir;
    const std::map<std::string, std::string> files = ArchivedFiles();
    for (const auto& [path, bytes] : files) WriteFile(dir / "src" / path, bytes);
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = std::string(c.name) + ".7z";
        std::vector<std::string> make = {"7zz", "a", "-bso0", "-m0=Deflate64"};
        make.insert(make.end(), c.options.begin(), c.options.end());
        make.insert(make.end(), {archive, "src"});
        ASSERT_EQ(RunTool(make, dir.path()).exitCode, 0);

        const fs::path out = dir / (std::string(c.name) + " out");
        const RunResult all = RunTool({Command(), "extract", archive, "--all", "-d", out.string()}, dir.path());
        EXPECT_EQ(all.exitCode, 0) << all.err;
        EXPECT_TRUE(TreeFiles(out / "src") == files);
    }
    // One entry to standard output.
    const std::vector<ToolEntry> listing = SevenZipListing(dir / "solid.7z");
    const auto far = std::find_if(listing.begin(), listing.end(),
                                  [](const ToolEntry& entry) { return entry.path == "src/far.bin"; });
    ASSERT_NE(far, listing.end());
    const std::string number = std::to_string(far - listing.begin() + 1);
    const RunResult one = RunTool({Command(), "extract", "solid.7z", number, "--stdout"}, dir.path(), dir / "piped");
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_TRUE(ReadFile(dir / "piped") == files.at("far.bin"));
}

struct DamageAt {
    const char* name;
    size_t offset;  // in the packed stream
    uint8_t mask;   // bits flipped there
};

// A damaged folder is reported as damage (exit 5), whether the decoder
// meets the fault or the CRC does, and nothing is left under the entry's
// name.
TEST(Deflate64Archive, DamageIsReportedAndLeavesNothing) {
    ScratchDir dir;
    WriteFile(dir / "far.bin", FarBytes());
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-m0=Deflate64", "-mhc=off", "one.7z", "far.bin"}, dir.path()).exitCode, 0);
    const std::string archive = ReadFile(dir / "one.7z");
    const size_t packed = SevenZipPackedStream(archive).size();
    const DamageAt cases[] = {
        {"first block of the reserved type", 0, 0x06},
        {"a byte in the middle", packed / 2, 0xFF},
        {"the last byte", packed - 1, 0xFF},
    };
    for (const DamageAt& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = archive;
        damaged[32 + c.offset] = static_cast<char>(damaged[32 + c.offset] ^ c.mask);
        WriteFile(dir / "damaged.7z", damaged);
        fs::remove_all(dir / "out");
        const RunResult run = RunTool({Command(), "extract", "damaged.7z", "--all", "-d", "out"}, dir.path());
        EXPECT_EQ(run.exitCode, 5) << run.err;
        EXPECT_FALSE(fs::exists(dir / "out" / "far.bin"));
    }
}

}  // namespace
}  // namespace rt
