// Damaged, unsupported and hostile cabinets: every libmspack failure ends
// as a status the filter maps (a failed read, never the end of data), the
// command says why, and no input makes the host hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>

#include "cabinet_tools.h"
#include "command_under_test.h"
#include "filter_harness.h"

namespace cabtest {
namespace {

using Damage = std::function<void(std::string&)>;

uint16_t Get16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t Get32(const std::string& b, size_t at) { return Get16(b, at) | uint32_t{Get16(b, at + 2)} << 16; }
void Set16(std::string& b, size_t at, uint32_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void Set32(std::string& b, size_t at, uint32_t v) {
    Set16(b, at, v & 0xFFFF);
    Set16(b, at + 2, v >> 16);
}

// Offsets in a lone cabinet the writer made (no set names, no reserve).
constexpr size_t kFirstFolder = 36;
size_t FirstBlock(const std::string& b) { return Get32(b, kFirstFolder); }
size_t FirstFile(const std::string& b) { return Get32(b, 16); }
size_t SecondFile(const std::string& b) {
    const size_t first = FirstFile(b);
    return b.find('\0', first + 16) + 1;
}

std::vector<CabFolder> TwoFiles(Method method, uint16_t rawType, bool noise) {
    CabFolder folder;
    folder.method = method;
    folder.rawType = rawType;
    folder.files = {{"a.txt", noise ? rt::NoiseBytes(100000, 1) : rt::TextBytes(100000, 1)},
                    {"b.txt", rt::TextBytes(5000, 2)}};
    return {folder};
}

struct HostileCase {
    const char* name;
    Method method;
    uint16_t rawType;
    bool noise;  // the stored data is noise (what a garbage decoder gets)
    Damage damage;
    refhost::ErrorKind kind;
    int exitCode;      // of "arcfilter extract FILE --all -d DIR"
    const char* said;  // in the command's message
};

std::vector<HostileCase> Cases() {
    using K = refhost::ErrorKind;
    auto none = [](std::string&) {};
    return {
        {"unknown_method", Method::kRaw, 0x0005, false, none, K::kUnsupported, 7, "method libmspack does not know"},
        {"quantum_window_22", Method::kRaw, 0x1602, false, none, K::kUnsupported, 7, "Quantum with a window size"},
        {"lzx_window_14", Method::kLzx, 0, false, [](std::string& b) { Set16(b, kFirstFolder + 6, 0x0E03); },
         K::kUnsupported, 7, "LZX with a window size"},
        {"bad_checksum", Method::kNone, 0, false, [](std::string& b) { b[FirstBlock(b) + 500] ^= 1; }, K::kDamaged, 5,
         "checksum"},
        {"truncated", Method::kLzx, 0, false, [](std::string& b) { b.resize(b.size() * 6 / 10); }, K::kDamaged, 5,
         "truncated"},
        {"file_past_its_folder", Method::kNone, 0, false, [](std::string& b) { Set32(b, SecondFile(b), 205000); },
         K::kDamaged, 5, "damaged archive"},
        {"block_past_32k", Method::kMszip, 0, false, [](std::string& b) { Set16(b, FirstBlock(b) + 6, 40000); },
         K::kDamaged, 5, "malformed"},
        {"block_continued_nowhere", Method::kNone, 0, false,
         [](std::string& b) {
             Set32(b, FirstBlock(b), 0);  // no checksum to fail first
             Set16(b, FirstBlock(b) + 6, 0);
         },
         K::kDamaged, 5, "past the last member"},
        {"lzx_of_noise", Method::kRaw, 0x1003, true, none, K::kDamaged, 5, "damaged archive"},
        {"mszip_of_noise", Method::kRaw, 0x0001, true, none, K::kDamaged, 5, "damaged archive"},
        {"no_files", Method::kNone, 0, false, [](std::string& b) { Set16(b, 28, 0); }, K::kDamaged, 5, "catalogue"},
        // Inputs like those of the endless loops and over-reads fixed in
        // libmspack: a deflate stream that never ends, a block with no
        // data, Quantum and LZX given too little input, a name cut off, a
        // folder without blocks whose files claim bytes.
        {"mszip_stored_never_final", Method::kMszip, 0, false,
         [](std::string& b) {
             for (size_t at = FirstBlock(b); at + 8 < b.size(); at += 8 + Get16(b, at + 4)) {
                 Set32(b, at, 0);
                 b[at + 10] = 0;  // the stored block is not the last
             }
         },
         K::kDamaged, 5, "compressed data is damaged"},
        {"mszip_block_of_0_bytes", Method::kMszip, 0, false,
         [](std::string& b) {
             Set32(b, FirstBlock(b), 0);
             Set16(b, FirstBlock(b) + 4, 0);
         },
         K::kDamaged, 5, "malformed"},
        {"quantum_max_window_one_block", Method::kRaw, 0x1502, true,
         [](std::string& b) { Set16(b, kFirstFolder + 4, 1); }, K::kDamaged, 5, "past the last member"},
        {"lzx_max_window_one_block", Method::kLzx, 0, false,
         [](std::string& b) {
             Set16(b, kFirstFolder + 6, 0x1503);
             Set16(b, kFirstFolder + 4, 1);
         },
         K::kDamaged, 5, "past the last member"},
        {"name_cut_off", Method::kNone, 0, false, [](std::string& b) { b.resize(FirstFile(b) + 18); }, K::kDamaged, 5,
         "headers are malformed"},
        {"folder_without_blocks", Method::kNone, 0, false, [](std::string& b) { Set16(b, kFirstFolder + 4, 0); },
         K::kDamaged, 5, "past the last member"},
        {"no_folders", Method::kNone, 0, false, [](std::string& b) { Set16(b, 26, 0); }, K::kDamaged, 5, "catalogue"},
    };
}

// The host's word on the first call that failed (the open, the listing or
// an extraction), and whether some read failed with the end of data.
refhost::Diagnostic ThroughFilter(const fs::path& file) {
    rt::OpenedFile opened(file);
    if (opened.openCode() != 0) return opened.failure();
    refhost::ListEnd end{};
    const std::vector<refhost::Row> rows = opened.List(&end);
    if (end != refhost::ListEnd::kComplete) return opened.failure();
    for (const refhost::Row& row : rows) {
        std::string bytes;
        const uint16_t code = opened.Extract(row.number, &bytes);
        if (code != 0) return opened.failure();
        // A read that failed with the end of data would pass as whole.
        EXPECT_EQ(bytes.size(), row.size.value_or(0)) << rt::RowPath(row);
    }
    return {};
}

class HostileCabinets : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileCabinets, FailWithTheReasonAndNeverHang) {
    const HostileCase& c = GetParam();
    std::string bytes = WriteCabinets(TwoFiles(c.method, c.rawType, c.noise)).at(0);
    c.damage(bytes);
    rt::ScratchDir dir;
    rt::WriteFile(dir / "hostile.cab", bytes);

    const auto start = std::chrono::steady_clock::now();
    const refhost::Diagnostic last = ThroughFilter(dir / "hostile.cab");
    EXPECT_EQ(last.kind, c.kind) << last.message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "close to hanging";
    // Killed after a minute, when it exits with 137: a hang fails here
    // rather than at the suite's timeout.
    const rt::RunResult run = rt::RunTool(
        {"timeout", "-s", "KILL", "60", rt::Command(), "extract", "hostile.cab", "--all", "-d", "out"}, dir.path());
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    for (const auto& [path, data] : rt::TreeFiles(dir / "out")) {
        EXPECT_EQ(path.find(".arcfilter-"), std::string::npos) << "a partial file was left: " << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, HostileCabinets, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& param) {
                             return std::string(param.param.name);
                         });

// Quantum has no check a stream of noise fails: whatever it decodes to,
// the entry ends with an answer and its recorded size.
TEST(HostileCabinetsQuantum, NoiseEndsWithAnAnswer) {
    rt::ScratchDir dir;
    for (const uint16_t type : {0x0A02, 0x1002, 0x1502}) {
        SCOPED_TRACE(type);
        rt::WriteFile(dir / "q.cab", WriteCabinets(TwoFiles(Method::kRaw, type, true)).at(0));
        rt::OpenedFile opened(dir / "q.cab");
        ASSERT_EQ(opened.openCode(), 0);
        refhost::ListEnd end{};
        const std::vector<refhost::Row> rows = opened.List(&end);
        ASSERT_EQ(rows.size(), 2u);
        for (const refhost::Row& row : rows) {
            std::string bytes;
            const uint16_t code = opened.Extract(row.number, &bytes);
            if (code == 0) {
                EXPECT_EQ(bytes.size(), *row.size);
            } else {
                EXPECT_EQ(code, 9);
                EXPECT_EQ(opened.failure().kind, refhost::ErrorKind::kDamaged) << opened.failure().message;
            }
        }
    }
}

// Random damage to a cabinet of every method and to a member of a set:
// each run ends, in time, with result codes the filter's tables hold and
// a reason for every failure.
TEST(HostileCabinetsSweep, RandomDamageEndsWithAnAnswer) {
    std::vector<CabFolder> folders(3);
    folders[0].method = Method::kLzx;
    folders[1].method = Method::kMszip;
    folders[2].method = Method::kNone;
    for (size_t f = 0; f < folders.size(); ++f) {
        for (uint32_t i = 0; i < 3; ++i) {
            const auto seed = static_cast<uint32_t>(f * 10 + i);
            folders[f].files.push_back({"f" + std::to_string(seed), rt::TextBytes(9000 + 7000 * i, seed)});
        }
    }
    const std::string lone = WriteCabinets(folders).at(0);
    SetLayout layout;
    layout.names = kRecordedNames;
    const std::vector<std::string> set = WriteCabinets(ChainedSet(), layout);

    rt::ScratchDir dir;
    WriteMembers(dir.path(), set);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(sink, 0);
    std::mt19937 random(20240607);
    int openFailed = 0, readFailed = 0, whole = 0;
    for (int run = 0; run < 300; ++run) {
        const bool member = run % 3 == 2;
        std::string bytes = member ? set[1] : lone;
        switch (random() % 4) {
            case 0:  // a byte of the headers
                bytes[random() % std::min<size_t>(bytes.size(), 120)] = static_cast<char>(random());
                break;
            case 1:  // a byte anywhere
                bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
                break;
            case 2: {  // a 16-bit field of the headers set to an extreme
                const size_t at = random() % std::min<size_t>(bytes.size() - 1, 120);
                Set16(bytes, at, random() % 2 == 0 ? 0xFFFF : 0);
                break;
            }
            default: bytes.resize(random() % bytes.size()); break;
        }
        const fs::path target = member ? dir / kDiskNames[1] : dir / "lone.cab";
        rt::WriteFile(target, bytes);
        const fs::path opened = member ? dir / kDiskNames[0] : target;

        const auto start = std::chrono::steady_clock::now();
        rt::OpenedFile file(opened, ARCFILTER_FILE_ID_CAB);
        const uint16_t open = file.openCode();
        ASSERT_TRUE(open == 0 || open == 9 || open == 11 || open == 14) << "run " << run << ": " << open;
        if (open != 0) {
            ++openFailed;
            EXPECT_FALSE(file.failure().message.empty());
            continue;
        }
        refhost::ListEnd end{};
        const std::vector<refhost::Row> rows = file.List(&end);
        for (const refhost::Row& row : rows) {
            refhost::StreamPtr dest = refhost::OpenWriteStream(sink, false);
            const refhost::ExtractResult extracted = file.session().Extract(row.number, dest.get());
            const uint16_t code = extracted.code;
            ASSERT_TRUE(code == 0 || code == 9) << "run " << run << ": " << code;
            if (code == 9) {
                ++readFailed;
                EXPECT_NE(extracted.failure.kind, refhost::ErrorKind::kNone) << "run " << run;
            } else {
                ++whole;
                EXPECT_EQ(refhost::BytesWritten(dest.get()), row.size.value_or(0)) << "run " << run;
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "run " << run;
    }
    ::close(sink);
    // The damage reached every stage.
    EXPECT_GT(openFailed, 0);
    EXPECT_GT(readFailed, 0);
    EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace cabtest
