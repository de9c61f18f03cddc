// 7z folders this host decodes itself because libarchive cannot: the
// RISC-V branch filter against 7zz's encoding of RISC-V-shaped code; the
// folder decoder over each filter it has with LZMA and LZMA2; archives 7zz
// makes at test time with ARM64 and RISC-V, solid and not, in chains with
// other filters, read through the filter and the command byte for byte;
// damaged packed data; which folders take which path.
#include "refhost/sevenzip/folder_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "arcfilter/filter.h"
#include "command_under_test.h"
#include "filter_harness.h"
#include "refhost/sevenzip/folder_layout.h"
#include "refhost/sevenzip/folder_route.h"
#include "refhost/sevenzip/plain_header.h"
#include "refhost/sevenzip/riscv_filter.h"
#include "refhost/sevenzip/sevenzip_backend.h"
#include "refhost/sevenzip/stored_files.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/streams.h"
#include "sevenzip_open_archive.h"
#include "tools.h"

namespace rt {
namespace {

constexpr uint64_t kStartHeader = 32;

void Put32(std::string* out, uint32_t word) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(word >> (8 * i)));
}

// What a RISC-V program's code holds, in the proportions `shape` asks:
// calls (JAL to ra or t0, and to other registers, which stay as they
// are), AUIPC with the instruction that takes its register or with one
// that does not, AUIPC to x0 or x2 (which the encoder marks), compressed
// instructions that shift the others to 2-byte boundaries, and other words.
enum class RiscvShape { kCalls, kAuipcPairs, kMarkedAuipc, kMixed };

std::string RiscvCode(RiscvShape shape, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    const auto bits = [&](int count) { return static_cast<uint32_t>(random()) & ((uint32_t{1} << count) - 1); };
    std::string out;
    while (out.size() < size) {
        const uint32_t pick = random() % 100;
        const bool call = shape == RiscvShape::kCalls ? pick < 70 : shape == RiscvShape::kMixed && pick < 25;
        const bool pair = shape == RiscvShape::kAuipcPairs ? pick < 70 : shape == RiscvShape::kMixed && pick < 55;
        const bool marked = shape == RiscvShape::kMarkedAuipc ? pick < 60 : shape == RiscvShape::kMixed && pick < 62;
        if (call) {
            const uint32_t rd = std::vector<uint32_t>{1, 5, 1, 3, 5, 0}[random() % 6];
            const uint32_t imm = bits(21) & ~1u;
            Put32(&out, ((imm >> 20) & 1) << 31 | ((imm >> 1) & 0x3FF) << 21 | ((imm >> 11) & 1) << 20 |
                            ((imm >> 12) & 0xFF) << 12 | rd << 7 | 0x6F);
        } else if (pair) {
            const uint32_t rd = std::vector<uint32_t>{1, 5, 6, 10, 3, 15, 31}[random() % 7];
            Put32(&out, bits(20) << 12 | rd << 7 | 0x17);
            const uint32_t rs1 = random() % 5 == 0 ? bits(5) : rd;
            const uint32_t opcode = std::vector<uint32_t>{0x67, 0x03, 0x13, 0x23, 0x33, 0x12}[random() % 6];
            Put32(&out, bits(12) << 20 | rs1 << 15 | bits(3) << 12 | bits(5) << 7 | opcode);
        } else if (marked) {
            // rd x0 or x2, the low bits as the encoder's mark or not.
            const uint32_t low = random() % 2 == 0 ? 0x3000 : bits(2) << 12;
            Put32(&out, bits(18) << 14 | low | (random() % 2 == 0 ? 2u : 0u) << 7 | 0x17);
            Put32(&out, static_cast<uint32_t>(random()));
        } else if (pick % 3 == 0) {
            const uint32_t half = (bits(16) & ~3u) | bits(2) % 3;
            out.push_back(static_cast<char>(half));
            out.push_back(static_cast<char>(half >> 8));
        } else {
            Put32(&out, static_cast<uint32_t>(random()) | 3);
        }
    }
    out.resize(size);
    return out;
}

// ARM64 code: BL and ADRP, which the filter converts, among other words.
std::string Arm64Code(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size) {
        const uint32_t pick = random() % 10;
        const auto word = static_cast<uint32_t>(random());
        if (pick < 3) {
            Put32(&out, 0x94000000 | (word & 0x03FFFFFF));  // BL
        } else if (pick < 5) {
            Put32(&out, 0x90000000 | (word & 0x60FFFFFF));  // ADRP
        } else {
            Put32(&out, word % 4 == 0 ? 0xD503201F : word);
        }
    }
    out.resize(size);
    return out;
}

RunResult Run7zz(const std::vector<std::string>& switches, const std::string& archive, const fs::path& cwd) {
    std::vector<std::string> args = {"7zz", "a", "-bso0", "-bsp0"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.insert(args.end(), {archive, "."});
    return RunTool(args, cwd);
}

// An archive made by 7zz from `files` (paths below the archive's root).
fs::path Make(const ScratchDir& dir, const std::vector<std::string>& switches,
              const std::map<std::string, std::string>& files) {
    for (const auto& [path, bytes] : files) WriteFile(dir / "src" / path, bytes);
    const RunResult run = Run7zz(switches, "../a.7z", dir / "src");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return dir / "a.7z";
}

// Decodes `encoded` as a stream handed over `chunk` bytes at a time, each
// call given the bytes not final yet and the new ones.
std::string DecodeRiscvInChunks(std::string encoded, size_t chunk, uint32_t start) {
    std::string out;
    std::string pending;
    uint32_t position = start;
    for (size_t at = 0; at < encoded.size(); at += chunk) {
        pending += encoded.substr(at, chunk);
        auto* bytes = reinterpret_cast<uint8_t*>(pending.data());
        const size_t done = refhost::DecodeRiscv(bytes, pending.size(), position);
        EXPECT_LE(done, pending.size());
        EXPECT_GE(done + 8, pending.size()) << "more than the last 7 bytes held back";
        out += pending.substr(0, done);
        pending.erase(0, done);
        position += static_cast<uint32_t>(done);
    }
    return out + pending;
}

TEST(RiscvFilter, DecodesWhat7zzEncoded) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const struct {
        const char* name;
        std::string code;
        uint32_t start;  // the filter's start offset, 7zz's RISCV:N
    } cases[] = {
        {"calls", RiscvCode(RiscvShape::kCalls, 64 * 1024, 1), 0},
        {"auipc_pairs", RiscvCode(RiscvShape::kAuipcPairs, 64 * 1024, 2), 0},
        {"marked_auipc", RiscvCode(RiscvShape::kMarkedAuipc, 64 * 1024, 3), 0},
        {"mixed", RiscvCode(RiscvShape::kMixed, 200 * 1024 + 5, 4), 0},
        {"mixed_from_4096", RiscvCode(RiscvShape::kMixed, 100 * 1024, 5), 4096},
        {"mixed_from_6", RiscvCode(RiscvShape::kMixed, 100 * 1024, 6), 6},
        {"short", RiscvCode(RiscvShape::kMixed, 13, 7), 0},
        {"noise", NoiseBytes(50 * 1024 + 3, 8), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        WriteFile(dir / "src" / "code.bin", c.code);
        // With Copy below the filter, the packed stream is the filter's
        // output, right after the start header.
        const RunResult run = Run7zz({"-m0=RISCV:" + std::to_string(c.start), "-m1=Copy"}, "../a.7z", dir / "src");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string encoded = ReadFile(dir / "a.7z").substr(kStartHeader, c.code.size());
        if (std::string(c.name) != "noise" && std::string(c.name) != "short") {
            // The code exercises the filter: 7zz changed a good part of it.
            const size_t changed = std::inner_product(encoded.begin(), encoded.end(), c.code.begin(), size_t{0},
                                                      std::plus<>(), std::not_equal_to<>());
            EXPECT_GT(changed, c.code.size() / 10);
        }
        for (const size_t chunk : {c.code.size(), size_t{4096}, size_t{4099}, size_t{7}, size_t{1}}) {
            SCOPED_TRACE(chunk);
            EXPECT_TRUE(DecodeRiscvInChunks(encoded, chunk, c.start) == c.code);
        }
    }
}

// The header's files and where their data lies, read as the backend reads them.
bool ReadLayout(refhost::ParentIO& io, uint64_t size, refhost::FolderLayout* layout) {
    std::vector<uint8_t> header;
    refhost::StoredFiles files;
    refhost::StreamsInfo streams;
    return refhost::ReadPlainHeader(io, 0, size, &header) &&
           refhost::ReadStoredFiles(header, refhost::kFilterEntryReach, &files, &streams) &&
           refhost::LayOutFiles(files, std::move(streams), layout);
}

// Folder 0 of `archive`, decoded by the folder decoder, `chunk` bytes a read.
std::string DecodeFolder(const fs::path& archive, size_t chunk, int32_t* status, refhost::Diagnostic* failure) {
    refhost::StreamPtr file = OpenFile(archive);
    refhost::ParentIO io(file.get());
    refhost::FolderLayout layout;
    *status = refhost::kErrGeneric;
    if (!ReadLayout(io, fs::file_size(archive), &layout)) {
        ADD_FAILURE() << "the header does not read";
        return {};
    }
    std::unique_ptr<refhost::FolderDecoder> decoder;
    if (!refhost::FolderDecoder::Make(io, 0, fs::file_size(archive), layout, 0, &decoder, failure)) {
        *status = refhost::StatusFor(failure->kind);
        return {};
    }
    std::string out;
    std::string buffer(chunk, '\0');
    for (;;) {
        size_t got = 0;
        *status = decoder->Read(reinterpret_cast<uint8_t*>(buffer.data()), chunk, &got, failure);
        if (*status != refhost::kOk) break;
        out.append(buffer, 0, got);
    }
    return out;
}

// Every filter the folder decoder has, over LZMA and LZMA2: those
// libarchive reads as well as those it cannot, since a chain with one of
// the latter may hold any of them.
TEST(FolderDecoder, DecodesEachFilterOverLzmaAndLzma2) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const std::string code =
        Arm64Code(96 * 1024, 7) + RiscvCode(RiscvShape::kMixed, 96 * 1024 + 3, 8) + TextBytes(40 * 1024, 9);
    for (const char* filter : {"BCJ", "PPC", "IA64", "ARM", "ARMT", "SPARC", "ARM64", "RISCV", "Delta:3"}) {
        for (const char* coder : {"LZMA", "LZMA2"}) {
            SCOPED_TRACE(std::string(filter) + " " + coder);
            ScratchDir dir;
            const fs::path archive =
                Make(dir, {std::string("-m0=") + filter, std::string("-m1=") + coder}, {{"code.bin", code}});
            int32_t status = 0;
            refhost::Diagnostic failure;
            const std::string bytes = DecodeFolder(archive, 7777, &status, &failure);
            EXPECT_EQ(status, refhost::kEndOfData) << failure.message;
            EXPECT_TRUE(bytes == code) << bytes.size() << " bytes";
        }
    }
}

// A folder as a header could describe it, over one packed stream of
// `packed` bytes at the file's start.
struct MalformedCase {
    const char* name;
    std::vector<refhost::HeaderCoder> coders;
    std::vector<refhost::BindPair> bindPairs;
    std::vector<uint64_t> unpackSizes;
    uint64_t packedStreams = 1;
    uint64_t packSize = 100;
    refhost::ErrorKind kind;  // what the decoder fails with; kNone: it decodes unpackSizes[0] bytes
};

refhost::HeaderCoder Coder(std::vector<uint8_t> method, std::vector<uint8_t> properties = {}, uint64_t outStreams = 1) {
    return {std::move(method), std::move(properties), 1, outStreams};
}

TEST(FolderDecoder, MalformedChainsFailCleanly) {
    const std::vector<uint8_t> copy = {0x00};
    const std::vector<uint8_t> delta = {0x03};
    const std::vector<uint8_t> lzma = {0x03, 0x01, 0x01};
    const std::vector<uint8_t> lzma2 = {0x21};
    const std::vector<uint8_t> riscv = {0x0B};
    using refhost::ErrorKind;
    const MalformedCase cases[] = {
        {"loop", {Coder(delta), Coder(delta)}, {{0, 1}, {1, 0}}, {100, 100}, 0, 100, ErrorKind::kDamaged},
        {"bind_past_the_coders", {Coder(delta), Coder(copy)}, {{0, 5}}, {100, 100}, 1, 100, ErrorKind::kDamaged},
        {"input_fed_by_nothing", {Coder(copy)}, {}, {100}, 0, 100, ErrorKind::kDamaged},
        {"two_outputs", {Coder(copy, {}, 2)}, {}, {100, 100}, 1, 100, ErrorKind::kDamaged},
        {"packed_past_the_end", {Coder(copy)}, {}, {5000}, 1, 5000, ErrorKind::kDamaged},
        {"copy_sizes_differ", {Coder(copy)}, {}, {50}, 1, 100, ErrorKind::kDamaged},
        {"lzma_properties", {Coder(lzma, {0xFF, 0, 0, 1, 0})}, {}, {100}, 1, 100, ErrorKind::kDamaged},
        {"lzma2_garbage", {Coder(lzma2, {0x10})}, {}, {100}, 1, 100, ErrorKind::kDamaged},
        {"lzma2_ends_early", {Coder(lzma2, {0x10})}, {}, {100}, 1, 1, ErrorKind::kDamaged},
        {"riscv_odd_start",
         {Coder(riscv, {1, 0, 0, 0}), Coder(copy)},
         {{0, 1}},
         {100, 100},
         1,
         100,
         ErrorKind::kDamaged},
        {"riscv_over_copy", {Coder(riscv), Coder(copy)}, {{0, 1}}, {100, 100}, 1, 100, ErrorKind::kNone},
        // More filters than liblzma chains at once: the fifth over stored
        // chunks of the others' output.
        {"five_deltas_over_copy",
         {Coder(delta, {0}), Coder(delta, {1}), Coder(delta, {2}), Coder(delta, {3}), Coder(delta, {4}), Coder(copy)},
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}},
         {100, 100, 100, 100, 100, 100},
         1,
         100,
         ErrorKind::kNone},
    };
    ScratchDir dir;
    const std::string zeros(1000, '\0');
    WriteFile(dir / "packed", zeros);
    refhost::StreamPtr file = OpenFile(dir / "packed");
    refhost::ParentIO io(file.get());
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        refhost::FolderLayout layout;
        refhost::HeaderFolder folder;
        folder.coders = c.coders;
        folder.bindPairs = c.bindPairs;
        folder.unpackSizes = c.unpackSizes;
        folder.packedStreams = c.packedStreams;
        layout.streams.folders.push_back(folder);
        layout.streams.packSizes.push_back(c.packSize);
        layout.packOffsets.push_back(0);
        layout.packSizes.push_back(c.packSize);
        layout.firstPacks.push_back(0);
        std::unique_ptr<refhost::FolderDecoder> decoder;
        refhost::Diagnostic failure;
        std::string out;
        int32_t status = refhost::kOk;
        if (refhost::FolderDecoder::Make(io, 0, zeros.size(), layout, 0, &decoder, &failure)) {
            std::string buffer(64, '\0');
            size_t got = 0;
            while ((status = decoder->Read(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(), &got, &failure)) ==
                   refhost::kOk)
                out.append(buffer, 0, got);
        } else {
            status = refhost::StatusFor(failure.kind);
        }
        if (c.kind == ErrorKind::kNone) {
            EXPECT_EQ(status, refhost::kEndOfData) << failure.message;
            EXPECT_TRUE(out == std::string(c.unpackSizes[0], '\0')) << out.size() << " bytes";
        } else {
            EXPECT_EQ(failure.kind, c.kind) << failure.message;
            EXPECT_FALSE(failure.message.empty());
        }
    }
}

struct ArchiveCase {
    const char* name;
    std::vector<std::string> switches;
    std::map<std::string, std::string> files;
    bool decodedHere;  // its folders are this host's to decode, not libarchive's
    size_t folders;    // folders decoded here when every entry is read in order
};

void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }

std::map<std::string, std::string> Programs(uint32_t seed) {
    return {
        {"bin/tool", Arm64Code(150 * 1024 + 1, seed)},
        {"bin/rv-tool", RiscvCode(RiscvShape::kMixed, 120 * 1024 + 2, seed + 1)},
        {"doc/readme.txt", TextBytes(30 * 1024 + 3, seed + 2)},
        {"doc/tiny.txt", "x"},
        {"empty", ""},
    };
}

std::vector<ArchiveCase> ArchiveCases() {
    return {
        {"arm64_lzma2", {"-mf=ARM64"}, Programs(10), true, 1},
        {"arm64_lzma2_not_solid", {"-mf=ARM64", "-ms=off"}, Programs(11), true, 4},
        {"arm64_lzma_solid", {"-m0=ARM64", "-m1=LZMA", "-ms=on"}, Programs(12), true, 1},
        {"arm64_lzma_not_solid", {"-m0=ARM64", "-m1=LZMA", "-ms=off"}, Programs(13), true, 4},
        {"arm64_lzma2_stretches", {"-mf=ARM64", "-mx1", "-mmt4", "-m0=LZMA2:c=64k"}, Programs(14), true, 1},
        {"riscv_lzma2", {"-mf=RISCV"}, Programs(15), true, 1},
        {"riscv_lzma2_not_solid", {"-mf=RISCV", "-ms=off"}, Programs(16), true, 4},
        {"riscv_lzma_solid", {"-m0=RISCV", "-m1=LZMA", "-ms=on"}, Programs(17), true, 1},
        {"riscv_lzma_not_solid", {"-m0=RISCV", "-m1=LZMA", "-ms=off"}, Programs(18), true, 4},
        {"riscv_copy", {"-m0=RISCV", "-m1=Copy"}, Programs(19), true, 1},
        // Start offsets, in the coders' properties.
        {"riscv_from_4098_lzma2", {"-m0=RISCV:4098", "-m1=LZMA2"}, Programs(28), true, 1},
        {"arm64_from_8192_lzma", {"-m0=ARM64:8192", "-m1=LZMA"}, Programs(29), true, 1},
        // Chains of two filters: liblzma's filters joined in its chain, and
        // one above the RISC-V filter, over stored chunks of its output.
        {"delta_arm64_lzma2", {"-m0=Delta:4", "-m1=ARM64", "-m2=LZMA2"}, Programs(20), true, 1},
        {"bcj_arm64_lzma", {"-m0=BCJ", "-m1=ARM64", "-m2=LZMA"}, Programs(21), true, 1},
        {"delta_riscv_lzma2", {"-m0=Delta:2", "-m1=RISCV", "-m2=LZMA2"}, Programs(22), true, 1},
        {"riscv_delta_lzma", {"-m0=RISCV", "-m1=Delta:1", "-m2=LZMA"}, Programs(23), true, 1},
        // What libarchive reads stays libarchive's.
        {"bcj_lzma2", {"-mf=BCJ"}, Programs(24), false, 0},
        {"arm_lzma", {"-m0=ARM", "-m1=LZMA"}, Programs(25), false, 0},
        {"delta_lzma2", {"-m0=Delta:2", "-m1=LZMA2"}, Programs(26), false, 0},
        {"ppmd", {"-m0=PPMd"}, Programs(27), false, 0},
    };
}

class FilteredArchives : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(FilteredArchives, ReadAsTheFilesTheyWereMadeFrom) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const ArchiveCase& c = GetParam();
    ScratchDir dir;
    const fs::path path = Make(dir, c.switches, c.files);
    const std::vector<ToolEntry> listing = SevenZipListing(path);

    // Through the host's streams, entries in order.
    {
        OpenArchive archive(path);
        ASSERT_EQ(archive.status(), 0);
        size_t files = 0;
        for (size_t i = 0; i < listing.size(); ++i) {
            if (listing[i].folder) continue;
            SCOPED_TRACE(listing[i].path);
            int32_t status = 0;
            // An odd read size crosses every boundary of the stages' buffers.
            const std::string bytes = archive.Read(i, i % 2 == 0 ? 65536 : 7777, &status);
            EXPECT_EQ(status, HOSTIO_END_OF_DATA);
            EXPECT_TRUE(bytes == c.files.at(listing[i].path)) << bytes.size() << " bytes";
            ++files;
        }
        EXPECT_EQ(files, c.files.size());
        // Each folder decoded once, from its start; libarchive's cursor
        // serves only what this host does not.
        EXPECT_EQ(archive.decodersStarted(), c.folders);
        EXPECT_EQ(archive.cursorStarts() > 0, !c.decodedHere);
    }

    // Through the filter, as 7zz lists and extracts it.
    const RunResult tool = RunTool({"7zz", "x", "-bso0", "-bsp0", "-o" + (dir / "tool").string(), path.string()});
    ASSERT_EQ(tool.exitCode, 0) << tool.err;
    OpenedFile opened(path);
    ExpectReadsAsTheTool(opened, listing, dir / "tool");

    // Through the command.
    const RunResult run = RunTool({Command(), "extract", path.string(), "--all", "-d", (dir / "out").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(TreeFiles(dir / "out") == c.files);
}

INSTANTIATE_TEST_SUITE_P(Filters, FilteredArchives, ::testing::ValuesIn(ArchiveCases()),
                         [](const ::testing::TestParamInfo<ArchiveCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(FilteredArchives, EntriesClaimedOutOfOrderAreWhole) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 6; ++i) files["f" + std::to_string(i)] = Arm64Code(20000 + 1000 * i, 30 + i);
    const fs::path path = Make(dir, {"-mf=ARM64", "-ms=on"}, files);
    const std::vector<ToolEntry> listing = SevenZipListing(path);
    ASSERT_EQ(listing.size(), files.size());
    OpenArchive archive(path);
    ASSERT_EQ(archive.status(), 0);
    // Forward skips decode on; a step back decodes the folder again.
    const struct {
        size_t index;
        uint64_t decoders;
    } reads[] = {{3, 1}, {5, 1}, {1, 2}, {2, 2}, {2, 3}, {0, 4}};
    for (const auto& read : reads) {
        SCOPED_TRACE(read.index);
        int32_t status = 0;
        const std::string bytes = archive.Read(read.index, 4096, &status);
        EXPECT_EQ(status, HOSTIO_END_OF_DATA);
        EXPECT_TRUE(bytes == files.at(listing[read.index].path));
        EXPECT_EQ(archive.decodersStarted(), read.decoders);
    }
}

// An archive of folders on every path: libarchive's, then the folder
// decoder's, then libarchive's, as updates add them.
TEST(FilteredArchives, FoldersOfEachPathInOneArchive) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    const std::map<std::string, std::string> files = {{"a.txt", TextBytes(100000, 50)},
                                                      {"b.bin", Arm64Code(120000, 51)},
                                                      {"c.bin", Arm64Code(80000, 52)},
                                                      {"d.txt", TextBytes(90000, 53)}};
    for (const auto& [path, bytes] : files) WriteFile(dir / "src" / path, bytes);
    const std::vector<std::vector<std::string>> updates = {
        {"-m0=LZMA2", "a.txt"}, {"-mf=ARM64", "-ms=on", "b.bin", "c.bin"}, {"-m0=PPMd", "d.txt"}};
    for (const std::vector<std::string>& update : updates) {
        std::vector<std::string> args = {"7zz", "a", "-bso0", "-bsp0", "../a.7z"};
        args.insert(args.end(), update.begin(), update.end());
        const RunResult run = RunTool(args, dir / "src");
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    const std::vector<ToolEntry> listing = SevenZipListing(dir / "a.7z");
    ASSERT_EQ(listing.size(), files.size());
    OpenArchive archive(dir / "a.7z");
    ASSERT_EQ(archive.status(), 0);
    for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}}) {
        for (const size_t index : order) {
            SCOPED_TRACE(listing[index].path);
            int32_t status = 0;
            const std::string bytes = archive.Read(index, 10000, &status);
            EXPECT_EQ(status, HOSTIO_END_OF_DATA);
            EXPECT_TRUE(bytes == files.at(listing[index].path)) << bytes.size() << " bytes";
        }
    }
    EXPECT_GT(archive.decodersStarted(), 0u);
    EXPECT_GT(archive.cursorStarts(), 0u);
}

// The offset of folder 0's packed bytes and their size.
std::pair<uint64_t, uint64_t> PackedBytes(const fs::path& archive) {
    refhost::StreamPtr file = OpenFile(archive);
    refhost::ParentIO io(file.get());
    refhost::FolderLayout layout;
    EXPECT_TRUE(ReadLayout(io, fs::file_size(archive), &layout));
    if (layout.packOffsets.empty()) return {0, 0};
    return {layout.packOffsets[0], layout.packSizes[0]};
}

TEST(FilteredArchives, ADamagedByteOfPackedDataIsDamage) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const struct {
        const char* name;
        std::vector<std::string> switches;
    } cases[] = {
        {"arm64_lzma2", {"-mf=ARM64"}},
        {"arm64_lzma", {"-m0=ARM64", "-m1=LZMA"}},
        // Nothing but the CRC sees a changed byte of stored data.
        {"riscv_copy", {"-m0=RISCV", "-m1=Copy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string code = Arm64Code(200 * 1024, 40);
        const fs::path path = Make(dir, c.switches, {{"tool", code}});
        const auto [offset, size] = PackedBytes(path);
        ASSERT_GT(size, 100u);
        std::string bytes = ReadFile(path);
        bytes[offset + size / 2] = static_cast<char>(bytes[offset + size / 2] ^ 0x5A);
        WriteFile(path, bytes);

        OpenArchive archive(path);
        ASSERT_EQ(archive.status(), 0);
        int32_t status = 0;
        archive.Read(0, 65536, &status);
        EXPECT_EQ(status, refhost::kErrDamaged);
        EXPECT_EQ(archive.decodersStarted(), 1u);

        const RunResult run = RunTool({Command(), "extract", path.string(), "--all", "-d", (dir / "out").string()});
        EXPECT_EQ(run.exitCode, 5) << run.err;
        EXPECT_FALSE(fs::exists(dir / "out" / "tool"));
    }
}

TEST(FolderRoute, FromTheFoldersCoders) {
    const std::vector<uint8_t> lzma2 = {0x21};
    const std::vector<uint8_t> lzma = {0x03, 0x01, 0x01};
    const std::vector<uint8_t> bcj = {0x03, 0x03, 0x01, 0x03};
    const std::vector<uint8_t> arm64 = {0x0A};
    const std::vector<uint8_t> riscv = {0x0B};
    const std::vector<uint8_t> delta = {0x03};
    const std::vector<uint8_t> ppmd = {0x03, 0x04, 0x01};
    const std::vector<uint8_t> deflate = {0x04, 0x01, 0x08};
    const std::vector<uint8_t> deflate64 = {0x04, 0x01, 0x09};
    const std::vector<uint8_t> aes = {0x06, 0xF1, 0x07, 0x01};
    const std::vector<uint8_t> unknown = {0x7F, 0x7F};
    using refhost::FolderPath;
    const struct {
        const char* name;
        std::vector<std::vector<uint8_t>> coders;
        FolderPath path;
        FolderPath single;  // where the folder goes when the workers do not take it
    } cases[] = {
        {"lzma2", {lzma2}, FolderPath::kParallelLzma2, FolderPath::kLibarchive},
        {"lzma", {lzma}, FolderPath::kLibarchive, FolderPath::kLibarchive},
        // One filter over LZMA2: the workers' path, the filter on their output.
        {"bcj_lzma2", {bcj, lzma2}, FolderPath::kParallelLzma2, FolderPath::kLibarchive},
        {"delta_lzma2", {delta, lzma2}, FolderPath::kParallelLzma2, FolderPath::kLibarchive},
        {"arm64_lzma2", {arm64, lzma2}, FolderPath::kParallelLzma2, FolderPath::kFolderDecoder},
        {"riscv_lzma2", {riscv, lzma2}, FolderPath::kParallelLzma2, FolderPath::kFolderDecoder},
        // Two filters, a filter over LZMA, or a coder other than a filter.
        {"bcj_arm64_lzma2", {bcj, arm64, lzma2}, FolderPath::kFolderDecoder, FolderPath::kFolderDecoder},
        {"bcj_delta_lzma2", {bcj, delta, lzma2}, FolderPath::kLibarchive, FolderPath::kLibarchive},
        {"bcj_lzma", {bcj, lzma}, FolderPath::kLibarchive, FolderPath::kLibarchive},
        {"lzma2_aes", {lzma2, aes}, FolderPath::kFolderDecoder, FolderPath::kFolderDecoder},
        {"lzma2_lzma2", {lzma2, lzma2}, FolderPath::kLibarchive, FolderPath::kLibarchive},
        {"ppmd", {ppmd}, FolderPath::kLibarchive, FolderPath::kLibarchive},
        {"riscv_lzma", {riscv, lzma}, FolderPath::kFolderDecoder, FolderPath::kFolderDecoder},
        {"bcj_arm64_lzma", {bcj, arm64, lzma}, FolderPath::kFolderDecoder, FolderPath::kFolderDecoder},
        {"deflate", {deflate}, FolderPath::kLibarchive, FolderPath::kLibarchive},
        {"deflate64", {deflate64}, FolderPath::kFolderDecoder, FolderPath::kFolderDecoder},
        {"bcj_deflate64", {bcj, deflate64}, FolderPath::kFolderDecoder, FolderPath::kFolderDecoder},
        // A coder the folder decoder lacks: libarchive's, which says why
        // it cannot read it either.
        {"arm64_ppmd", {arm64, ppmd}, FolderPath::kLibarchive, FolderPath::kLibarchive},
        {"unknown", {unknown}, FolderPath::kLibarchive, FolderPath::kLibarchive},
    };
    // Each coder takes the output of the one after it, as 7zz writes a
    // chain; the first one's output is the folder's.
    const auto chain = [](const std::vector<std::vector<uint8_t>>& coders) {
        refhost::HeaderFolder folder;
        for (const auto& method : coders) folder.coders.push_back(Coder(method));
        for (size_t k = 0; k + 1 < coders.size(); ++k) folder.bindPairs.push_back({k, k + 1});
        folder.unpackSizes.assign(coders.size(), 100);
        return folder;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const refhost::FolderRoute route = refhost::RouteFolder(chain(c.coders));
        EXPECT_EQ(route.path, c.path);
        EXPECT_EQ(route.single, c.single);
    }

    // The filter over LZMA2, in either order of the coders, names both.
    refhost::HeaderFolder folder = chain({bcj, lzma2});
    refhost::FolderRoute route = refhost::RouteFolder(folder);
    EXPECT_EQ(route.lzma2, 1u);
    EXPECT_EQ(route.filter, std::optional<size_t>(0));
    folder = chain({lzma2, bcj});
    folder.bindPairs = {{1, 0}};
    folder.mainOutput = 1;
    route = refhost::RouteFolder(folder);
    EXPECT_EQ(route.path, FolderPath::kParallelLzma2);
    EXPECT_EQ(route.lzma2, 0u);
    EXPECT_EQ(route.filter, std::optional<size_t>(1));
    // A bind pair that does not feed the filter from LZMA2, or sizes that
    // differ, leave the folder to one decoder.
    const struct {
        const char* name;
        std::vector<refhost::BindPair> binds;
        uint64_t lzma2Size;
    } shapes[] = {
        {"unbound", {}, 100},
        {"filter_feeds_lzma2", {{1, 0}}, 100},
        {"sizes_differ", {{0, 1}}, 99},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        folder = chain({bcj, lzma2});
        folder.bindPairs = shape.binds;
        folder.unpackSizes[1] = shape.lzma2Size;
        EXPECT_EQ(refhost::RouteFolder(folder).path, FolderPath::kLibarchive);
    }
}

}  // namespace
}  // namespace rt
