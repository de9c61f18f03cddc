// 7z folders of LZMA2 decoded on several threads: the chunk scanner over
// streams made byte by byte, the CRC of runs joined, and archives 7zz makes
// at test time with several settings, read through the host's streams and
// compared byte for byte with the files they were made from, each taking
// the path its folder allows, with a filter above the LZMA2 coder or not;
// entries claimed out of order, damage in a later stretch, streams closed
// part way while the workers run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "arcfilter/filter.h"
#include "command_under_test.h"
#include "crafted_archives.h"
#include "refhost/sevenzip/crc32_combine.h"
#include "refhost/sevenzip/lzma2_segments.h"
#include "refhost/sevenzip/parallel_folder.h"
#include "refhost/sevenzip/sevenzip_backend.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/streams.h"
#include "sevenzip_open_archive.h"
#include "tools.h"

namespace rt {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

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

// An archive made by 7zz from `files` (paths below the archive's root).
fs::path Make(const ScratchDir& dir, const std::vector<std::string>& switches,
              const std::map<std::string, std::string>& files, const std::string& name = "a.7z") {
    for (const auto& [path, bytes] : files) WriteFile(dir / "src" / path, bytes);
    std::vector<std::string> args = {"7zz", "a", "-bso0", "-bsp0"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.insert(args.end(), {"../" + name, "."});
    const RunResult run = RunTool(args, dir / "src");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return dir / name;
}

// The stretches of the one folder of `archive`: its packed stream follows
// the start header, as long as 7zz lists the packed size of the folder
// (on its first file; folders and empty files list none or 0).
std::vector<refhost::Lzma2Segment> FolderSegments(const fs::path& archive, uint64_t unpackSize) {
    const RunResult run = RunTool({"7zz", "l", "-slt", archive.string()});
    const std::string key = "\nPacked Size = ";
    uint64_t packSize = 0;
    for (size_t at = run.out.find(key); at != std::string::npos; at = run.out.find(key, at + 1)) {
        if (std::isdigit(static_cast<unsigned char>(run.out[at + key.size()])))
            packSize = std::max<uint64_t>(packSize, std::stoull(run.out.substr(at + key.size())));
    }
    refhost::StreamPtr file = OpenFile(archive);
    refhost::ParentIO io(file.get());
    std::vector<refhost::Lzma2Segment> segments;
    EXPECT_TRUE(refhost::ScanLzma2Segments(io, 32, packSize, unpackSize, &segments)) << run.out.substr(0, 2000);
    return segments;
}

size_t SegmentHolding(const std::vector<refhost::Lzma2Segment>& segments, uint64_t offset) {
    size_t i = 0;
    while (i < segments.size() && segments[i].unpackedOffset + segments[i].unpackedSize <= offset) ++i;
    return i;
}

bool ThreadsHelp() { return refhost::FolderWorkers() >= 2; }

struct ArchiveCase {
    const char* name;
    std::vector<std::string> switches;
    std::map<std::string, std::string> files;
    bool parallel;   // its folders are decoded on the workers, where the machine has cores for them
    bool oneFolder;  // every file in one folder, laid out as FolderSegments reads it
};

void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }

std::map<std::string, std::string> ManySmallFiles(size_t count, uint32_t seed) {
    std::map<std::string, std::string> files;
    for (size_t i = 0; i < count; ++i) {
        const size_t size = i % 97 == 0 ? 0 : (i * 7919) % 3000;
        files["d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt"] =
            TextBytes(size, seed + static_cast<uint32_t>(i));
    }
    return files;
}

// Text with runs of noise between: the noise holds what a branch filter
// takes for calls and jumps, the text makes LZMA chunks.
std::string MixedBytes(size_t size, uint32_t seed) {
    std::string bytes;
    for (uint32_t k = 0; bytes.size() < size; ++k)
        bytes += k % 2 == 0 ? TextBytes(300 * 1024, seed + k) : NoiseBytes(200 * 1024 + k, seed + k);
    bytes.resize(size);
    return bytes;
}

std::vector<ArchiveCase> ArchiveCases() {
    return {
        {"mx1_text", {"-mx1", "-mmt4"}, {{"a.txt", TextBytes(5 * kMiB + 123, 1)}}, true, true},
        // Incompressible data: stored chunks, which only the CRC checks.
        {"mx1_noise", {"-mx1", "-mmt4"}, {{"n.bin", NoiseBytes(3 * kMiB + 7, 2)}}, true, true},
        {"mx9_small_blocks", {"-mx9", "-mmt4", "-m0=LZMA2:d=1m:c=1m"}, {{"a.txt", TextBytes(3 * kMiB, 3)}}, true, true},
        {"solid_small_files", {"-mx1", "-mmt4", "-ms=on"}, ManySmallFiles(2500, 4), true, true},
        {"one_folder_a_file",
         {"-mx1", "-mmt4", "-ms=off"},
         {{"a.txt", TextBytes(2 * kMiB + 5, 5)}, {"b.txt", TextBytes(3 * kMiB, 6)}},
         true,
         false},
        // One stretch: nothing to share out.
        {"mx5_one_block", {"-mx5"}, {{"a.txt", TextBytes(3 * kMiB, 7)}}, false, true},
        {"mx9_one_block", {"-mx9"}, {{"a.txt", TextBytes(3 * kMiB, 8)}}, false, true},
        {"one_thread", {"-mx1", "-mmt1"}, {{"a.txt", TextBytes(3 * kMiB, 9)}}, false, true},
        // A filter above LZMA2: the stretches on the workers, the filter on
        // their output in order, with its start offset.
        {"bcj_filter", {"-mx1", "-mmt4", "-mf=BCJ"}, {{"a.txt", TextBytes(3 * kMiB, 10)}}, true, true},
        {"bcj_program", {"-mx1", "-mmt4", "-mf=BCJ"}, {{"a.bin", MixedBytes(3 * kMiB + 5, 13)}}, true, true},
        {"arm64", {"-mx1", "-mmt4", "-mf=ARM64"}, {{"a.bin", MixedBytes(3 * kMiB + 4, 14)}}, true, true},
        {"arm64_start_offset", {"-mx1", "-mmt4", "-mf=ARM64:4096"}, {{"a.bin", MixedBytes(3 * kMiB, 15)}}, true, true},
        {"riscv", {"-mx1", "-mmt4", "-mf=RISCV"}, {{"a.bin", MixedBytes(3 * kMiB + 3, 16)}}, true, true},
        {"riscv_start_offset", {"-mx1", "-mmt4", "-mf=RISCV:8192"}, {{"a.bin", MixedBytes(3 * kMiB, 17)}}, true, true},
        {"delta4", {"-mx1", "-mmt4", "-mf=Delta:4"}, {{"a.bin", MixedBytes(3 * kMiB + 1, 18)}}, true, true},
        {"arm64_solid_files", {"-mx1", "-mmt4", "-ms=on", "-mf=ARM64"}, ManySmallFiles(1500, 19), true, true},
        {"riscv_folder_a_file",
         {"-mx1", "-mmt4", "-ms=off", "-mf=RISCV"},
         {{"a.bin", MixedBytes(2 * kMiB + 5, 20)}, {"b.bin", MixedBytes(3 * kMiB, 21)}},
         true,
         false},
        // One stretch under a filter: libarchive's, as before.
        {"bcj_one_block", {"-mx5", "-mf=BCJ"}, {{"a.bin", MixedBytes(3 * kMiB, 22)}}, false, true},
    };
}

class Lzma2Archives : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(Lzma2Archives, EveryEntryIsTheFileItWasMadeFrom) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const ArchiveCase& c = GetParam();
    ScratchDir dir;
    const fs::path path = Make(dir, c.switches, c.files);
    const std::vector<ToolEntry> listing = SevenZipListing(path);

    OpenArchive archive(path);
    ASSERT_EQ(archive.status(), 0);
    uint64_t total = 0;
    size_t checked = 0;
    for (size_t i = 0; i < listing.size(); ++i) {
        if (listing[i].folder) continue;
        SCOPED_TRACE(listing[i].path);
        refhost::StreamPtr entry = archive.Entry(i);
        int32_t status = 0;
        // Reads of an odd size cross every boundary of the stretches.
        const std::string bytes = Read(entry.get(), i % 2 == 0 ? 32768 : 7777, &status);
        EXPECT_EQ(status, HOSTIO_END_OF_DATA);
        EXPECT_TRUE(bytes == c.files.at(listing[i].path)) << bytes.size() << " bytes";
        total += bytes.size();
        ++checked;
    }
    EXPECT_EQ(checked, c.files.size());

    const bool parallel = c.parallel && ThreadsHelp();
    EXPECT_EQ(archive.segmentsStarted() > 0, parallel);
    EXPECT_EQ(archive.cursorStarts() > 0, !parallel) << "libarchive's cursor serves what the workers do not";
    if (parallel && c.oneFolder) {
        // In order, each stretch is decoded once.
        const std::vector<refhost::Lzma2Segment> segments = FolderSegments(path, total);
        EXPECT_GE(segments.size(), 3u);
        EXPECT_EQ(archive.segmentsStarted(), segments.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, Lzma2Archives, ::testing::ValuesIn(ArchiveCases()),
                         [](const ::testing::TestParamInfo<ArchiveCase>& param) {
                             return std::string(param.param.name);
                         });

// Encrypted folders have AES before LZMA2: they go to the folder decoder,
// not to the LZMA2 workers nor to libarchive, and without a password the
// entry's read fails as encrypted; an encrypted header without a password
// does not open. The command extracts nothing of either.
TEST(Lzma2Archives, EncryptedFoldersGoToTheFolderDecoder) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const struct {
        const char* name;
        std::vector<std::string> switches;
        bool headerReadable;
    } cases[] = {
        {"encrypted_data", {"-mx1", "-mmt4", "-pSecret"}, true},
        {"encrypted_header", {"-mx1", "-mmt4", "-pSecret", "-mhe=on"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path path = Make(dir, c.switches, {{"a.txt", TextBytes(3 * kMiB, 41)}});
        OpenArchive archive(path);
        EXPECT_EQ(archive.status() == 0, c.headerReadable);
        if (archive.status() == 0) {
            refhost::StreamPtr entry = archive.Entry(0);
            int32_t status = 0;
            Read(entry.get(), 32768, &status);
            EXPECT_EQ(status, refhost::kErrEncrypted);
            EXPECT_EQ(archive.segmentsStarted(), 0u);
            EXPECT_EQ(archive.cursorStarts(), 0u);
        }
        const RunResult run = RunTool({Command(), "extract", path.string(), "--all", "-d", (dir / "out").string()});
        EXPECT_EQ(run.exitCode, 6) << run.err;
        EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
    }
}

// A solid folder of many files, and where each file's data lies in it.
class SolidFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
        files_ = ManySmallFiles(2500, 11);
        files_["zz/large.txt"] = TextBytes(kMiB + 99, 12);  // spans stretches
        path_ = Make(dir_, {"-mx1", "-mmt4", "-ms=on"}, files_);
        listing_ = SevenZipListing(path_);
        uint64_t offset = 0;
        for (size_t i = 0; i < listing_.size(); ++i) {
            offsets_.push_back(offset);
            if (!listing_[i].folder) offset += listing_[i].size;
        }
        segments_ = FolderSegments(path_, offset);
        ASSERT_GE(segments_.size(), 3u);
    }

    // Index of the file entry at or after `index`, or before it when none is.
    size_t FileAt(size_t index) const {
        for (size_t i = index; i < listing_.size(); ++i) {
            if (!listing_[i].folder && listing_[i].size > 0) return i;
        }
        for (size_t i = index; i-- > 0;) {
            if (!listing_[i].folder && listing_[i].size > 0) return i;
        }
        return 0;
    }

    void ExpectWhole(const OpenArchive& archive, size_t index, size_t chunk = 32768) {
        SCOPED_TRACE(listing_[index].path);
        refhost::StreamPtr entry = archive.Entry(index);
        int32_t status = 0;
        const std::string bytes = Read(entry.get(), chunk, &status);
        EXPECT_EQ(status, HOSTIO_END_OF_DATA);
        EXPECT_TRUE(bytes == files_.at(listing_[index].path)) << bytes.size() << " bytes";
    }

    ScratchDir dir_;
    std::map<std::string, std::string> files_;
    fs::path path_;
    std::vector<ToolEntry> listing_;
    std::vector<uint64_t> offsets_;  // of each entry's data in the folder
    std::vector<refhost::Lzma2Segment> segments_;
};

TEST_F(SolidFolder, EntriesClaimedOutOfOrderAreWhole) {
    OpenArchive archive(path_);
    ASSERT_EQ(archive.status(), 0);
    const size_t last = FileAt(listing_.size() - 1);
    ExpectWhole(archive, last);
    // Nothing before the stretch that holds it is decoded.
    if (ThreadsHelp()) {
        EXPECT_GE(archive.segmentsStarted(), 1u);
        EXPECT_LE(archive.segmentsStarted(), segments_.size() - SegmentHolding(segments_, offsets_[last]));
    }

    // Back to the middle, then on from there, then the first again.
    const size_t middle = FileAt(listing_.size() / 2);
    ExpectWhole(archive, middle);
    ExpectWhole(archive, FileAt(middle + 1), 4096);
    ExpectWhole(archive, FileAt(middle + 200), 1);
    ExpectWhole(archive, FileAt(0));
    ExpectWhole(archive, last);
    EXPECT_EQ(archive.cursorStarts() == 0, ThreadsHelp());
}

// Stretches of 2 MiB and more give their pages back as their bytes are
// handed out; an entry read again from the start of such a stretch, after
// a later entry of it, is decoded again, never read from pages given back.
TEST(SolidFolderOfLargeStretches, AnEntryReadAgainBehindTheReaderIsWhole) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    // a and b in the first stretch of 4 MiB, b ending inside it.
    const std::map<std::string, std::string> files = {{"a.txt", TextBytes(3 * kMiB / 2, 21)},
                                                      {"b.txt", TextBytes(3 * kMiB / 2, 22)},
                                                      {"c.txt", TextBytes(5 * kMiB, 23)}};
    const fs::path path = Make(dir, {"-mx1", "-mmt4", "-ms=on", "-m0=LZMA2:d=1m:c=4m"}, files);
    const std::vector<ToolEntry> listing = SevenZipListing(path);
    ASSERT_EQ(listing.size(), 3u);
    ASSERT_GE(FolderSegments(path, 8 * kMiB).size(), 2u);
    OpenArchive archive(path);
    ASSERT_EQ(archive.status(), 0);
    for (const size_t index : {size_t{1}, size_t{0}, size_t{1}, size_t{2}, size_t{0}}) {
        SCOPED_TRACE(listing[index].path);
        refhost::StreamPtr entry = archive.Entry(index);
        int32_t status = 0;
        const std::string bytes = Read(entry.get(), 32768, &status);
        EXPECT_EQ(status, HOSTIO_END_OF_DATA);
        EXPECT_TRUE(bytes == files.at(listing[index].path)) << bytes.size() << " bytes";
    }
    if (ThreadsHelp()) {
        EXPECT_GE(archive.segmentsStarted(), 2u);
    }
}

TEST_F(SolidFolder, ClosingPartWayStopsTheWorkersAndTheRestStaysWhole) {
    size_t big = 0;
    for (size_t i = 0; i < listing_.size(); ++i) {
        if (listing_[i].path == "zz/large.txt") big = i;
    }
    for (const size_t part : {size_t{0}, size_t{1}, size_t{65536}, size_t{700000}}) {
        SCOPED_TRACE(part);
        OpenArchive archive(path_);
        ASSERT_EQ(archive.status(), 0);
        {
            // Released part way while the workers decode ahead of it.
            refhost::StreamPtr entry = archive.Entry(big);
            int32_t status = 0;
            EXPECT_EQ(Read(entry.get(), 4096, &status, part).size(), part);
        }
        ExpectWhole(archive, big);
        ExpectWhole(archive, FileAt(0));
        {
            // A later claim supersedes an entry read part way.
            refhost::StreamPtr first = archive.Entry(big);
            int32_t status = 0;
            Read(first.get(), 4096, &status, part + 1);
            ExpectWhole(archive, FileAt(listing_.size() / 2));
            char byte = 0;
            uint32_t got = 0;
            EXPECT_EQ(first->IORead(first.get(), &byte, 1, &got), refhost::kErrStale);
        }
        // The archive goes first, an entry still open part way: the last
        // stream's close ends the backend and joins its workers.
        refhost::StreamPtr open = archive.Entry(big);
        int32_t status = 0;
        Read(open.get(), 100, &status, 100);
        archive.Close();
        Read(open.get(), 100, &status, 100);
        EXPECT_EQ(status, 0);
    }
}

// A solid folder of a filter over LZMA2: entries claimed out of order
// reach their bytes by filtering the folder from its start, on the
// workers' path, and the command writes each of them whole.
TEST(FilteredFolder, EntriesOutOfOrderAndThroughTheCommandAreWhole) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    // A filter of liblzma's over stored chunks of the workers' bytes, and
    // the RISC-V filter decoded here, with a start offset.
    for (const char* filter : {"-mf=ARM64", "-mf=RISCV:8192"}) {
        SCOPED_TRACE(filter);
        ScratchDir dir;
        std::map<std::string, std::string> files = ManySmallFiles(300, 51);
        files["m/middle.bin"] = MixedBytes(kMiB / 2 + 77, 52);
        files["z/last.bin"] = MixedBytes(kMiB + 3, 53);
        const fs::path path = Make(dir, {"-mx1", "-mmt4", "-ms=on", filter}, files);
        const std::vector<ToolEntry> listing = SevenZipListing(path);
        std::map<std::string, size_t> index;
        for (size_t i = 0; i < listing.size(); ++i) index[listing[i].path] = i;
        ASSERT_EQ(index.count("z/last.bin"), 1u);

        OpenArchive archive(path);
        ASSERT_EQ(archive.status(), 0);
        const auto expectWhole = [&](const std::string& name, size_t chunk) {
            SCOPED_TRACE(name);
            refhost::StreamPtr entry = archive.Entry(index.at(name));
            int32_t status = 0;
            const std::string bytes = Read(entry.get(), chunk, &status);
            EXPECT_EQ(status, HOSTIO_END_OF_DATA);
            EXPECT_TRUE(bytes == files.at(name)) << bytes.size() << " bytes";
        };
        // Last first, back to the middle, on, then the first, part way and
        // whole, and the last again.
        expectWhole("z/last.bin", 32768);
        expectWhole("m/middle.bin", 7777);
        expectWhole(listing[index.at("m/middle.bin") + 1].path, 1);
        {
            refhost::StreamPtr entry = archive.Entry(index.at("z/last.bin"));
            int32_t status = 0;
            EXPECT_EQ(Read(entry.get(), 4096, &status, 70000).size(), 70000u);
        }
        for (const ToolEntry& entry : listing) {
            if (!entry.folder && entry.size > 0) {
                expectWhole(entry.path, 32768);
                break;
            }
        }
        expectWhole("z/last.bin", 65536);
        EXPECT_EQ(archive.segmentsStarted() > 0, ThreadsHelp()) << "the workers decoded the folder";
        EXPECT_EQ(archive.cursorStarts() == 0, ThreadsHelp());

        const fs::path out = dir / "out";
        const RunResult all = RunTool({Command(), "extract", path.string(), "--all", "-d", out.string()});
        EXPECT_EQ(all.exitCode, 0) << all.err;
        for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadFile(out / name) == bytes) << name;
        const std::string number = std::to_string(index.at("m/middle.bin") + 1);
        const RunResult one =
            RunTool({Command(), "extract", path.string(), number, "--stdout"}, dir.path(), dir / "piped");
        EXPECT_EQ(one.exitCode, 0) << one.err;
        EXPECT_TRUE(ReadFile(dir / "piped") == files.at("m/middle.bin"));
    }
}

struct DamageCase {
    const char* name;
    bool noise;                    // stored chunks: the decoder cannot tell, only the CRC
    size_t segment;                // the stretch damaged
    const char* filter = nullptr;  // a filter above LZMA2, as 7zz's switch
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class Lzma2Damage : public ::testing::TestWithParam<DamageCase> {};

// Two files in one folder: the first ends before the damaged stretch.
TEST_P(Lzma2Damage, IsReportedAsDamageAndNothingIsLeftUnderTheName) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const DamageCase& c = GetParam();
    ScratchDir dir;
    const auto bytes = [&](size_t size, uint32_t seed) {
        return c.noise ? NoiseBytes(size, seed) : TextBytes(size, seed);
    };
    const std::map<std::string, std::string> files = {{"first.txt", bytes(kMiB + kMiB / 2, 21)},
                                                      {"second.txt", bytes(3 * kMiB, 22)}};
    std::vector<std::string> switches = {"-mx1", "-mmt4", "-ms=on"};
    if (c.filter != nullptr) switches.emplace_back(c.filter);
    const fs::path good = Make(dir, switches, files);
    const std::vector<refhost::Lzma2Segment> segments = FolderSegments(good, 4 * kMiB + kMiB / 2);
    ASSERT_GT(segments.size(), c.segment);
    // Past the stretch's first chunk header, inside its data.
    std::string archive = ReadFile(good);
    archive[32 + segments[c.segment].packedOffset + 100] ^= 0x5A;
    const fs::path damaged = dir / "damaged.7z";
    WriteFile(damaged, archive);

    const std::vector<ToolEntry> listing = SevenZipListing(good);
    ASSERT_EQ(listing.size(), 2u);
    ASSERT_EQ(listing[1].path, "second.txt");
    {
        OpenArchive opened(damaged);
        ASSERT_EQ(opened.status(), 0);
        refhost::StreamPtr first = opened.Entry(0);
        int32_t status = 0;
        EXPECT_TRUE(Read(first.get(), 32768, &status) == files.at("first.txt"));
        EXPECT_EQ(status, HOSTIO_END_OF_DATA);
        refhost::StreamPtr second = opened.Entry(1);
        refhost::ReportScope reports(refhost::ContextOf(opened.io()).get());
        Read(second.get(), 32768, &status);
        EXPECT_EQ(status, refhost::kErrDamaged);
        const refhost::Diagnostic& last = reports.failure();
        EXPECT_EQ(last.kind, refhost::ErrorKind::kDamaged);
        EXPECT_EQ(last.message.rfind("7z: cannot read 'second.txt': ", 0), 0u) << last.message;
        EXPECT_EQ(opened.segmentsStarted() > 0, ThreadsHelp()) << "the workers' path reported it";
        // It stays failed.
        char byte = 0;
        uint32_t got = 0;
        EXPECT_EQ(second->IORead(second.get(), &byte, 1, &got), refhost::kErrDamaged);
        // The entry before the damage reads whole again after it.
        refhost::StreamPtr again = opened.Entry(0);
        EXPECT_TRUE(Read(again.get(), 32768, &status) == files.at("first.txt"));
        EXPECT_EQ(status, HOSTIO_END_OF_DATA);
    }

    const RunResult run = RunTool({Command(), "extract", damaged.string(), "--all", "-d", (dir / "out").string()});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_NE(run.err.find("second.txt"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out" / "second.txt"));
    EXPECT_TRUE(ReadFile(dir / "out" / "first.txt") == files.at("first.txt"));
    EXPECT_EQ(TemporaryNamesIn(dir / "out"), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, Lzma2Damage,
    ::testing::Values(DamageCase{"lzma_data_in_the_fourth_stretch", false, 3},
                      DamageCase{"stored_data_in_the_third_stretch", true, 2},
                      DamageCase{"arm64_over_lzma_data_in_the_fourth_stretch", false, 3, "-mf=ARM64"},
                      DamageCase{"bcj_over_stored_data_in_the_third_stretch", true, 2, "-mf=BCJ"}),
    [](const ::testing::TestParamInfo<DamageCase>& param) { return std::string(param.param.name); });

TEST(Lzma2Damage, TruncatedArchiveFailsAndWritesNothing) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    const fs::path good = Make(dir, {"-mx1", "-mmt4"}, {{"a.txt", TextBytes(4 * kMiB, 31)}});
    const std::string bytes = ReadFile(good);
    for (const size_t keep : {bytes.size() / 2, bytes.size() - 10}) {
        SCOPED_TRACE(keep);
        WriteFile(dir / "cut.7z", bytes.substr(0, keep));
        const RunResult run =
            RunTool({Command(), "extract", (dir / "cut.7z").string(), "--all", "-d", (dir / "out").string()});
        EXPECT_EQ(run.exitCode, 5) << run.err;
        EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
    }
}

// The archive cut short after it was opened, inside a stretch that comes
// after the slots have all been used once: every byte handed out before
// the failure is the file's own, none a slot's earlier stretch.
TEST(Lzma2Damage, ArchiveCutShortOnceOpenHandsOutOnlyTheFilesBytes) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    const std::string original = TextBytes(40 * kMiB, 41);
    const fs::path archive = Make(dir, {"-mx1", "-mmt4"}, {{"a.txt", original}});
    const std::vector<refhost::Lzma2Segment> segments = FolderSegments(archive, original.size());
    ASSERT_GT(segments.size(), 30u);

    OpenArchive opened(archive);
    ASSERT_EQ(opened.status(), 0);
    refhost::StreamPtr entry = opened.Entry(0);
    fs::resize_file(archive, 32 + segments[30].packedOffset + 100);
    int32_t status = 0;
    const std::string out = Read(entry.get(), size_t{1} << 20, &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, HOSTIO_END_OF_DATA);
    EXPECT_LT(out.size(), original.size());
    EXPECT_TRUE(out == original.substr(0, out.size())) << "bytes other than the file's were handed out";
    EXPECT_EQ(opened.segmentsStarted() > 0, ThreadsHelp()) << "the workers' path read it";
}

// Folders of stretches of 2 MiB, large enough that their buffers go back
// as the reader hands the bytes out, decoded under memory budgets from
// less than one dictionary to ample: the bytes are the file's, the CRC
// its, damage is reported, and what is held stays within the budget
// whenever one stretch fits in it.
// The process's budget, as the command's --memory sets it, for one test.
class ScopedFolderMemory {
public:
    explicit ScopedFolderMemory(uint64_t bytes) : before_(refhost::FolderMemory()) { refhost::SetFolderMemory(bytes); }
    ~ScopedFolderMemory() { refhost::SetFolderMemory(before_); }

private:
    uint64_t before_;
};

// Where the process's folders write what finds no room in the budget, for
// one test; empty for nowhere.
class ScopedFolderSpill {
public:
    explicit ScopedFolderSpill(std::string folder) : before_(refhost::FolderSpill()) {
        refhost::SetFolderSpill(std::move(folder));
    }
    ~ScopedFolderSpill() { refhost::SetFolderSpill(before_); }

private:
    std::string before_;
};

class FolderBudget : public ::testing::Test {
protected:
    static constexpr uint32_t kDictionary = 1 << 20;
    static constexpr unsigned kWorkers = 4;

    void SetUp() override {
        ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
        original_ = TextBytes(5 * kMiB + 123, 21);
        path_ = Make(dir_, {"-mx1", "-mmt4", "-m0=LZMA2:d=1m:c=2m"}, {{"a.txt", original_}});
        segments_ = FolderSegments(path_, original_.size());
        ASSERT_EQ(segments_.size(), 3u);
        ASSERT_GE(segments_[0].unpackedSize, 2 * kMiB);
    }

    // What the budget counts for stretch `i` before its first byte: its
    // packed bytes, the end byte and a decoder (dictionary and state).
    uint64_t Fixed(size_t i) const { return segments_[i].packedSize + 1 + kDictionary + (64 << 10); }
    // The most one stretch takes, its bytes decoded and not yet handed out.
    uint64_t OneStretch() const {
        uint64_t most = 0;
        for (size_t i = 0; i < segments_.size(); ++i) most = std::max(most, Fixed(i) + segments_[i].unpackedSize);
        return most;
    }

    struct Outcome {
        std::string bytes;
        int32_t status = 0;  // of the read that ended
        bool crcMatches = false;
        uint64_t peakHeld = 0;
        unsigned peakDecoding = 0;
        uint64_t spilled = 0;  // stretches, part of which went to the scratch file
        uint64_t bytesSpilled = 0;
    };

    // The plan of a 7z's one folder of LZMA2 made by 7zz, its packed
    // stream right after the start header.
    static refhost::FolderPlan PlanOf(std::vector<refhost::Lzma2Segment> segments, std::vector<uint64_t> cuts) {
        refhost::FolderPlan plan;
        plan.packOffset = 32;
        plan.dictionarySize = kDictionary;
        plan.segments = std::move(segments);
        plan.cuts = std::move(cuts);
        return plan;
    }

    // `untilSpilled`: the reader lingers until a worker has written to the
    // scratch file (5 s at most), not for a fixed while.
    Outcome Decode(const fs::path& path, uint64_t budget, bool untilSpilled = false) const {
        return Decode(path, segments_, original_, budget, untilSpilled);
    }

    static Outcome Decode(const fs::path& path, const std::vector<refhost::Lzma2Segment>& segments,
                          const std::string& original, uint64_t budget, bool untilSpilled = false) {
        refhost::StreamPtr file = OpenFile(path);
        refhost::ParentIO io(file.get());
        refhost::ParallelFolder folder(io, PlanOf(segments, {0, original.size()}), kWorkers,
                                       refhost::FolderSlots(segments, kWorkers), budget);
        Outcome outcome;
        std::string buffer(40000, '\0');
        for (;;) {
            size_t got = 0;
            refhost::Diagnostic failure;
            outcome.status = folder.Read(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(), &got, &failure);
            // The reader lingers over its first bytes, so that the
            // workers of the stretches after it decode ahead as far as the
            // budget lets them.
            if (outcome.bytes.empty()) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(untilSpilled ? 5 : 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                while (folder.segmentsSpilled() == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            outcome.bytes.append(buffer, 0, got);
            if (outcome.status != refhost::kOk || got == 0) break;
        }
        uint32_t crc = 0;
        outcome.crcMatches = folder.HandedCrc(original.size(), &crc) && crc == rel::Crc32(original);
        outcome.peakHeld = folder.peakHeld();
        outcome.peakDecoding = folder.peakDecoding();
        outcome.spilled = folder.segmentsSpilled();
        outcome.bytesSpilled = folder.bytesSpilled();
        return outcome;
    }

    ScratchDir dir_;
    std::string original_;
    fs::path path_;
    std::vector<refhost::Lzma2Segment> segments_;
};

TEST_F(FolderBudget, BytesInOrderWithinTheBudget) {
    const uint64_t stretch = segments_[0].unpackedSize;
    const struct {
        const char* name;
        uint64_t budget;
        bool withinBudget;  // one stretch fits: the budget bounds what is held
        bool oneAtATime;    // not even one dictionary fits: one stretch at a time
    } cases[] = {
        {"less than a dictionary", 64 << 10, false, true},
        {"one stretch", OneStretch(), true, true},
        {"two stretches", Fixed(0) + Fixed(1) + 3 * stretch, true, false},
        {"ample", 64 * kMiB, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Decode(path_, c.budget);
        EXPECT_EQ(outcome.status, refhost::kEndOfData);
        EXPECT_TRUE(outcome.bytes == original_) << outcome.bytes.size() << " bytes";
        EXPECT_TRUE(outcome.crcMatches);
        if (c.withinBudget) {
            EXPECT_LE(outcome.peakHeld, c.budget);
        }
        if (c.oneAtATime) {
            EXPECT_EQ(outcome.peakDecoding, 1u);
        }
        // The held bytes are counted: never nothing, never the whole
        // folder decoded ahead when less is allowed.
        EXPECT_GT(outcome.peakHeld, 0u);
        if (!c.withinBudget) {
            EXPECT_LE(outcome.peakHeld, OneStretch());
        }
    }
    // With room, the reader gives out the stretches after its own to the
    // workers at once: what it holds is more than one stretch's packed
    // bytes and dictionary. (How many of them decode at the same moment
    // is the threads' scheduling: under valgrind they take turns.)
    EXPECT_GT(Decode(path_, 64 * kMiB).peakHeld, OneStretch());
    // Budgets between one stretch and all of them: the workers ahead of
    // the reader write to the scratch file, or without one wait for room,
    // rather than pass the budget.
    for (const bool spills : {true, false}) {
        const ScopedFolderSpill spill(spills ? dir_.path().string() : "");
        for (uint64_t budget = OneStretch(); budget <= Fixed(0) + Fixed(1) + Fixed(2) + 3 * stretch;
             budget += 768 << 10) {
            SCOPED_TRACE(testing::Message() << budget << (spills ? " with" : " without") << " a scratch file");
            const Outcome outcome = Decode(path_, budget);
            EXPECT_TRUE(outcome.bytes == original_) << outcome.bytes.size() << " bytes";
            EXPECT_LE(outcome.peakHeld, budget);
            if (!spills) {
                EXPECT_EQ(outcome.spilled, 0u);
            }
        }
    }
}

// A budget with room for every stretch's packed bytes and dictionary but
// little of their bytes: the workers ahead of the reader write the rest to
// the scratch file and the reader reads it back, the bytes whole and within
// the budget. Without a scratch folder, or with one that is not there,
// they wait for room instead.
TEST_F(FolderBudget, BytesBeyondTheBudgetGoToTheScratchFileAndComeBackWhole) {
    const uint64_t budget = Fixed(0) + Fixed(1) + Fixed(2) + 3 * kMiB;
    const ScratchDir scratch;
    const struct {
        const char* name;
        std::string folder;
        bool spills;
    } cases[] = {
        {"a scratch folder", scratch.path().string(), true},
        {"none", "", false},
        {"a folder that is not there", (scratch / "missing").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedFolderSpill spill(c.folder);
        const Outcome outcome = Decode(path_, budget, c.spills);
        EXPECT_EQ(outcome.status, refhost::kEndOfData);
        EXPECT_TRUE(outcome.bytes == original_) << outcome.bytes.size() << " bytes";
        EXPECT_TRUE(outcome.crcMatches);
        EXPECT_LE(outcome.peakHeld, budget);
        if (c.spills) {
            EXPECT_GT(outcome.spilled, 0u);
            EXPECT_GT(outcome.bytesSpilled, 0u);
        } else {
            EXPECT_EQ(outcome.spilled, 0u);
        }
    }
    // The scratch files have no names, and none is left.
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// Entries of a solid folder read in any order while the stretches ahead of
// the reader go to the scratch file: bytes handed out from it are given back
// there, and an entry read again behind the reader is decoded again, never
// read from what was given back.
TEST_F(FolderBudget, EntriesReadAgainAroundTheScratchFileAreWhole) {
    const ScopedFolderSpill spill(dir_.path().string());
    // c ends, d lies and e begins inside the second stretch of 4 MiB.
    const std::map<std::string, std::string> files = {{"a.txt", TextBytes(3 * kMiB / 2, 31)},
                                                      {"b.txt", TextBytes(3 * kMiB / 2, 32)},
                                                      {"c.txt", TextBytes(2 * kMiB, 33)},
                                                      {"d.txt", TextBytes(2 * kMiB, 34)},
                                                      {"e.txt", TextBytes(2 * kMiB, 35)}};
    const ScratchDir dir;
    const fs::path path = Make(dir, {"-mx1", "-mmt4", "-ms=on", "-m0=LZMA2:d=1m:c=4m"}, files);
    const std::vector<ToolEntry> listing = SevenZipListing(path);
    ASSERT_EQ(listing.size(), 5u);
    std::vector<uint64_t> offsets;
    uint64_t total = 0;
    for (const ToolEntry& entry : listing) {
        offsets.push_back(total);
        total += entry.size;
    }
    const std::vector<refhost::Lzma2Segment> segments = FolderSegments(path, total);
    ASSERT_GE(segments.size(), 2u);
    uint64_t fixed = 0;
    for (const refhost::Lzma2Segment& segment : segments) fixed += segment.packedSize + 1 + kDictionary + (64 << 10);

    refhost::StreamPtr file = OpenFile(path);
    refhost::ParentIO io(file.get());
    std::vector<uint64_t> cuts = offsets;
    cuts.push_back(total);
    const uint64_t budget = fixed + 3 * kMiB;
    refhost::ParallelFolder folder(io, PlanOf(segments, std::move(cuts)), kWorkers,
                                   refhost::FolderSlots(segments, kWorkers), budget);
    bool lingered = false;
    for (const size_t index : {size_t{0}, size_t{3}, size_t{3}, size_t{2}, size_t{4}, size_t{1}, size_t{3}}) {
        const ToolEntry& entry = listing[index];
        SCOPED_TRACE(entry.path);
        ASSERT_TRUE(folder.Seek(offsets[index]));
        std::string bytes;
        std::string buffer(40000, '\0');
        while (bytes.size() < entry.size) {
            size_t got = 0;
            refhost::Diagnostic failure;
            const size_t want = std::min<size_t>(buffer.size(), entry.size - bytes.size());
            ASSERT_EQ(folder.Read(reinterpret_cast<uint8_t*>(buffer.data()), want, &got, &failure), refhost::kOk)
                << failure.message;
            bytes.append(buffer, 0, got);
            // The workers of the stretches ahead decode into the scratch
            // file while the reader lingers over its first bytes.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!lingered && folder.segmentsSpilled() == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lingered = true;
        }
        EXPECT_TRUE(bytes == files.at(entry.path)) << bytes.size() << " bytes";
        uint32_t crc = 0;
        EXPECT_TRUE(folder.HandedCrc(entry.size, &crc) && crc == rel::Crc32(bytes));
    }
    EXPECT_GT(folder.segmentsSpilled(), 0u);
    EXPECT_LE(folder.peakHeld(), budget);
}

// A scratch file that stops taking bytes part way (here the process's file
// size limit): the worker keeps the rest of its stretch in memory, taking
// room as before, and no byte is lost.
TEST_F(FolderBudget, AScratchFileThatFillsUpLeavesTheRestInMemory) {
    const ScopedFolderSpill spill(dir_.path().string());
    const uint64_t budget = Fixed(0) + Fixed(1) + Fixed(2) + 3 * kMiB;
    constexpr rlim_t kLimit = 128 << 10;
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = kLimit;
    void (*const oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Outcome outcome = Decode(path_, budget, true);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(outcome.status, refhost::kEndOfData);
    EXPECT_TRUE(outcome.bytes == original_) << outcome.bytes.size() << " bytes";
    EXPECT_TRUE(outcome.crcMatches);
    EXPECT_LE(outcome.peakHeld, budget);
    // A file went over the limit: what a stretch wrote to it is less than
    // what it decoded ahead.
    EXPECT_GT(outcome.spilled, 0u);
    EXPECT_LE(outcome.bytesSpilled, outcome.spilled * kLimit);
}

TEST_F(FolderBudget, DamageInALaterStretchIsReportedUnderAnyBudget) {
    std::string bytes = ReadFile(path_);
    const refhost::Lzma2Segment& second = segments_[1];
    const size_t at = 32 + second.packedOffset + second.packedSize / 2;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    WriteFile(dir_ / "damaged.7z", bytes);
    for (const uint64_t budget : {uint64_t{64} << 10, Fixed(0) + Fixed(1) + 4 * kMiB, uint64_t{64} * kMiB}) {
        SCOPED_TRACE(budget);
        const Outcome outcome = Decode(dir_ / "damaged.7z", budget);
        EXPECT_NE(outcome.status, refhost::kOk);
        EXPECT_NE(outcome.status, refhost::kEndOfData);
        EXPECT_LE(outcome.bytes.size(), second.unpackedOffset + second.unpackedSize);
        EXPECT_TRUE(outcome.bytes == original_.substr(0, outcome.bytes.size())) << "bytes not the file's";
    }
}

// Stretches of 1 MiB keep their buffers from one to the next: the budget
// counts the slots whole and sets how many there are, one at least.
TEST_F(FolderBudget, SmallStretchesTakeAsManySlotsAsTheBudgetHolds) {
    const std::string original = TextBytes(3 * kMiB + 5, 22);
    const ScratchDir dir;
    const fs::path path = Make(dir, {"-mx1", "-mmt4", "-m0=LZMA2:d=1m:c=1m"}, {{"b.txt", original}});
    const std::vector<refhost::Lzma2Segment> segments = FolderSegments(path, original.size());
    ASSERT_EQ(segments.size(), 4u);
    uint64_t slot = 0;
    for (const refhost::Lzma2Segment& segment : segments)
        slot = std::max(slot, segment.packedSize + 1 + segment.unpackedSize);
    const uint64_t decoder = kDictionary + (64 << 10);
    const struct {
        const char* name;
        uint64_t budget;
        unsigned mostDecoding;
    } cases[] = {
        {"less than a slot", 1, 1},
        {"one slot and decoder", slot + decoder, 1},
        {"two of each", 2 * (slot + decoder), 2},
        {"ample", 64 * kMiB, kWorkers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Decode(path, segments, original, c.budget);
        EXPECT_EQ(outcome.status, refhost::kEndOfData);
        EXPECT_TRUE(outcome.bytes == original) << outcome.bytes.size() << " bytes";
        EXPECT_TRUE(outcome.crcMatches);
        EXPECT_GE(outcome.peakDecoding, 1u);
        EXPECT_LE(outcome.peakDecoding, c.mostDecoding);
        if (c.budget > 1) {
            EXPECT_LE(outcome.peakHeld, c.budget);
        } else {
            EXPECT_EQ(outcome.peakHeld, slot + decoder);
        }
    }
}

// A budget smaller than any stretch leaves the folder on the workers' path,
// one stretch at a time, rather than sending it back to one decoder.
TEST_F(FolderBudget, ABudgetSmallerThanAStretchStillTakesTheWorkersPath) {
    for (const uint64_t budget : {uint64_t{1}, uint64_t{1} << 20}) {
        SCOPED_TRACE(budget);
        const ScopedFolderMemory memory(budget);
        OpenArchive archive(path_);
        ASSERT_EQ(archive.status(), 0);
        refhost::StreamPtr entry = archive.Entry(0);
        int32_t status = 0;
        EXPECT_TRUE(Read(entry.get(), 32768, &status) == original_);
        EXPECT_EQ(status, HOSTIO_END_OF_DATA);
        EXPECT_EQ(archive.segmentsStarted(), ThreadsHelp() ? segments_.size() : 0u);
    }
}

}  // namespace
}  // namespace rt
