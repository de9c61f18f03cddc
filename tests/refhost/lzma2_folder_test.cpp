// LZMA2 streams split where the dictionary resets: the chunk scanner over
// streams made byte by byte, and the CRC of runs joined.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crafted_archives.h"
#include "refhost/sevenzip/crc32_combine.h"
#include "refhost/sevenzip/lzma2_segments.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/streams.h"
#include "tools.h"

namespace rt {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

refhost::StreamPtr OpenFile(const fs::path& path) {
    std::string error;
    refhost::StreamPtr file = refhost::OpenFileStream(path.string(), &error);
    if (!file) ADD_FAILURE() << error;
    return file;
}

TEST(Crc32Combine, IsTheCrcOfTheRunsJoined) {
    const std::string bytes = TextBytes(300000, 7) + NoiseBytes(70001, 8);
    for (const size_t split : {size_t{0}, size_t{1}, size_t{4095}, size_t{65536}, size_t{299999}, bytes.size()}) {
        SCOPED_TRACE(split);
        const std::string first = bytes.substr(0, split);
        const std::string second = bytes.substr(split);
        EXPECT_EQ(refhost::Crc32Combine(rel::Crc32(first), rel::Crc32(second), second.size()), rel::Crc32(bytes));
    }
}

// LZMA2 chunks made by hand, with the bytes they unpack to: the scanner
// reads their headers only, so an LZMA chunk's data is filler.
struct Chunks {
    std::string bytes;
    uint64_t unpacked = 0;
    Chunks operator+(const Chunks& more) const { return {bytes + more.bytes, unpacked + more.unpacked}; }
};
Chunks Stored(bool reset, size_t size) {
    const std::string header = {static_cast<char>(reset ? 0x01 : 0x02), static_cast<char>((size - 1) >> 8),
                                static_cast<char>((size - 1) & 0xFF)};
    return {header + std::string(size, 's'), size};
}
Chunks Lzma(uint8_t control, size_t unpacked, size_t packed, int properties = 0x5D) {
    std::string header = {static_cast<char>(control | (((unpacked - 1) >> 16) & 0x1F)),
                          static_cast<char>(((unpacked - 1) >> 8) & 0xFF), static_cast<char>((unpacked - 1) & 0xFF),
                          static_cast<char>((packed - 1) >> 8), static_cast<char>((packed - 1) & 0xFF)};
    if (control >= 0xC0) header += static_cast<char>(properties);
    return {header + std::string(packed, 'z'), unpacked};
}
const Chunks kEnd = {std::string(1, '\0'), 0};
const Chunks kTrailing = {"x", 0};

struct ScanCase {
    const char* name;
    Chunks stream;
    int64_t packAdjust = 0;    // the pack size given, against the stream's
    int64_t unpackAdjust = 0;  // the unpack size given, against the chunks'
    // The stretches expected, as (packed offset, unpacked size); none: refused.
    std::vector<std::pair<uint64_t, uint64_t>> stretches;
};

ScanCase Refused(const char* name, Chunks stream, int64_t packAdjust = 0, int64_t unpackAdjust = 0) {
    return {name, std::move(stream), packAdjust, unpackAdjust, {}};
}

std::vector<ScanCase> ScanCases() {
    const size_t big = 1536 * 1024;  // past the size below which a stretch takes in the next
    const Chunks a = Lzma(0xE0, big, 3000);
    const Chunks b = Lzma(0x80, 2 * kMiB, 100);
    const Chunks c = Lzma(0xE0, kMiB, 700);
    const uint64_t ab = a.bytes.size() + b.bytes.size();
    return {
        {"resets_start_stretches",
         a + b + c + Stored(true, 100) + Stored(false, 50) + kEnd,
         0,
         0,
         {{0, big + 2 * kMiB}, {ab, kMiB}, {ab + c.bytes.size(), 150}}},
        {"small_stretches_are_joined",
         Stored(true, 1000) + Stored(true, 1000) + a + c + kEnd,
         0,
         0,
         {{0, 2000 + big}, {2006 + a.bytes.size(), kMiB}}},
        {"one_stretch", Stored(true, 10) + Lzma(0xC0, 500, 20) + Lzma(0xA0, 500, 20) + kEnd, 0, 0, {{0, 1010}}},
        Refused("first_chunk_resets_nothing", Stored(false, 10) + kEnd),
        Refused("first_chunk_keeps_the_dictionary", Lzma(0xC0, 100, 10) + kEnd),
        Refused("lzma_chunk_without_properties_after_a_reset", Stored(true, 10) + Lzma(0x80, 100, 10) + kEnd),
        Refused("properties_out_of_range", Lzma(0xE0, 100, 10, 225) + kEnd),
        Refused("literal_bits_too_many", Lzma(0xE0, 100, 10, 13) + kEnd),  // lc 4 + lp 1
        Refused("control_byte_unknown", Stored(true, 10) + Chunks{std::string(1, '\x03'), 0} + kEnd),
        Refused("no_end_byte", a + c),
        Refused("bytes_after_the_end_byte", a + kEnd + kTrailing),
        Refused("pack_size_short_of_the_chunks", a + c + kEnd, -2),
        Refused("pack_size_past_the_end_byte", a + kEnd, 1),
        Refused("unpack_size_larger", a + kEnd, 0, 1),
        Refused("unpack_size_smaller", a + kEnd, 0, -1),
    };
}

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class Lzma2Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Lzma2Scan, FindsTheStretchesOrRefuses) {
    const ScanCase& c = GetParam();
    ScratchDir dir;
    // Behind a few other bytes, as a folder's packed stream lies.
    const std::string prefix = "7z-prefix";
    WriteFile(dir / "stream", prefix + c.stream.bytes);
    refhost::StreamPtr file = OpenFile(dir / "stream");
    refhost::ParentIO io(file.get());
    std::vector<refhost::Lzma2Segment> segments = {{1, 2, 3, 4}};
    const uint64_t packSize = c.stream.bytes.size() + c.packAdjust;
    const uint64_t unpackSize = c.stream.unpacked + c.unpackAdjust;
    const bool found = refhost::ScanLzma2Segments(io, prefix.size(), packSize, unpackSize, &segments);
    EXPECT_EQ(found, !c.stretches.empty());
    ASSERT_EQ(segments.size(), c.stretches.size());
    uint64_t unpacked = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].packedOffset, c.stretches[i].first);
        EXPECT_EQ(segments[i].unpackedOffset, unpacked);
        EXPECT_EQ(segments[i].unpackedSize, c.stretches[i].second);
        const uint64_t next = i + 1 < segments.size() ? segments[i + 1].packedOffset : c.stream.bytes.size() - 1;
        EXPECT_EQ(segments[i].packedOffset + segments[i].packedSize, next);
        unpacked += segments[i].unpackedSize;
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, Lzma2Scan, ::testing::ValuesIn(ScanCases()),
                         [](const ::testing::TestParamInfo<ScanCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace rt
