// A folder's data blocks as the decoding reads them: each block's checksum
// is checked, by this host or by libmspack, with and without a reserve
// after each block header, and a member that ends early fails the read
// that meets its end, wherever in a block that falls. The host's checksum
// is the format's for data of any length and alignment.
#include "refhost/cabinet/data_block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "cabinet_tools.h"
#include "filter_harness.h"

namespace cabtest {
namespace {

uint16_t Get16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t Get32(const std::string& b, size_t at) { return Get16(b, at) | uint32_t{Get16(b, at + 2)} << 16; }

// Where data block `index` of the first folder begins, in a lone cabinet
// the writer made with `reserve` bytes after each block header.
size_t BlockAt(const std::string& cab, uint8_t reserve, int index) {
    size_t at = Get32(cab, 36 + (reserve > 0 ? 4 : 0));
    for (int i = 0; i < index; ++i) at += 8 + reserve + Get16(cab, at + 4);
    return at;
}

constexpr size_t kFrame = 32768;

// The checksum the tests' writer gives a block, for every length around
// the strides the fast checksum takes, from every alignment.
TEST(DataBlockChecksum, IsTheFormatsForEveryLengthAndAlignment) {
    const std::string bytes = rt::NoiseBytes(40000, 3);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (const size_t n : {32767, 32768, 32775, 38912}) lengths.push_back(n);
    for (size_t offset = 0; offset < 16; ++offset) {
        for (const size_t n : lengths) {
            const auto compressed = static_cast<uint16_t>(n), decoded = static_cast<uint16_t>(n * 7 + 1);
            const auto* data = reinterpret_cast<const uint8_t*>(bytes.data()) + offset;
            ASSERT_EQ(refhost::DataBlockChecksum(data, n, compressed | uint32_t{decoded} << 16),
                      BlockChecksum(bytes.substr(offset, n), compressed, decoded))
                << n << " bytes at offset " << offset;
        }
    }
}

// 300,000 bytes of noise in blocks 0 to 9, then 70,000 of text in blocks 9
// to 11.
std::vector<CabFolder> TwoEntries(Method method) {
    CabFolder folder;
    folder.method = method;
    folder.files = {{"a.bin", rt::NoiseBytes(300000, 1)}, {"b.txt", rt::TextBytes(70000, 2)}};
    return {folder};
}
constexpr int kLastBlock = 11;

class DataBlocks : public ::testing::TestWithParam<std::tuple<Method, uint8_t>> {};

// A byte of a block's data or of its stored checksum changed: the entries
// that need that block or a later one fail for its checksum, after no
// byte of it; the others read whole.
TEST_P(DataBlocks, EveryBlocksChecksumIsChecked) {
    const auto [method, reserve] = GetParam();
    SetLayout layout;
    layout.blockReserve = reserve;
    const std::vector<CabFolder> folders = TwoEntries(method);
    const std::string good = WriteCabinets(folders, layout).at(0);
    const struct {
        const char* name;
        int block;  // none when negative
        bool checksum;
    } damages[] = {
        {"intact", -1, false},
        {"data_of_block_0", 0, false},
        {"data_of_block_1", 1, false},
        {"data_of_block_5", 5, false},
        {"checksum_of_block_5", 5, true},
        {"data_of_the_last_block", kLastBlock, false},
        {"checksum_of_the_last_block", kLastBlock, true},
    };
    rt::ScratchDir dir;
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        std::string bytes = good;
        if (damage.block >= 0) {
            const size_t block = BlockAt(bytes, reserve, damage.block);
            bytes[damage.checksum ? block + 1 : block + 8 + reserve + 100] ^= 0x10;
        }
        rt::WriteFile(dir / "blocks.cab", bytes);
        rt::OpenedFile opened(dir / "blocks.cab");
        ASSERT_EQ(opened.openCode(), 0);
        refhost::ListEnd end{};
        const std::vector<refhost::Row> rows = opened.List(&end);
        ASSERT_EQ(rows.size(), 2u);
        uint64_t offset = 0;  // of the entry in its folder
        for (size_t k = 0; k < rows.size(); ++k) {
            const std::string& data = folders[0].files[k].data;
            SCOPED_TRACE(folders[0].files[k].name);
            std::string got;
            const uint16_t code = opened.Extract(rows[k].number, &got);
            const uint64_t damagedAt = damage.block < 0 ? UINT64_MAX : uint64_t(damage.block) * kFrame;
            if (damagedAt >= offset + data.size()) {
                EXPECT_EQ(code, 0) << opened.failure().message;
                EXPECT_TRUE(got == data);
            } else {
                EXPECT_NE(code, 0);
                const std::string said = opened.failure().message;
                EXPECT_NE(said.find("fails its checksum"), std::string::npos) << said;
                EXPECT_LE(got.size(), damagedAt > offset ? damagedAt - offset : 0);
                EXPECT_TRUE(got == data.substr(0, got.size()));
            }
            offset += data.size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, DataBlocks,
                         ::testing::Combine(::testing::Values(Method::kNone, Method::kMszip, Method::kLzx),
                                            ::testing::Values(uint8_t{0}, uint8_t{6})),
                         [](const ::testing::TestParamInfo<DataBlocks::ParamType>& param) {
                             const Method method = std::get<0>(param.param);
                             return std::string(method == Method::kNone    ? "stored"
                                                : method == Method::kMszip ? "mszip"
                                                                           : "lzx") +
                                    "_reserve_" + std::to_string(std::get<1>(param.param));
                         });

// The cabinet's file cut short once it is open: its entry fails with the
// read that meets the new end, as a member whose stream ended before its
// size, whether that falls in the first block, in a later block's header,
// at its start or in its data.
TEST(DataBlocks, AMemberThatEndsEarlyFailsTheReadThatMeetsItsEnd) {
    rt::ScratchDir dir;
    for (const uint8_t reserve : {uint8_t{0}, uint8_t{6}}) {
        SCOPED_TRACE("reserve " + std::to_string(reserve));
        SetLayout layout;
        layout.blockReserve = reserve;
        const std::vector<CabFolder> folders = TwoEntries(Method::kMszip);
        const std::string cab = WriteCabinets(folders, layout).at(0);
        const struct {
            const char* name;
            size_t at;
        } cuts[] = {
            {"in_the_first_block", BlockAt(cab, reserve, 1) - 1000},
            {"at_a_later_header", BlockAt(cab, reserve, 5)},
            {"in_a_later_header", BlockAt(cab, reserve, 5) + 3},
            {"in_a_later_block", BlockAt(cab, reserve, 5) + 20000},
            {"a_byte_before_the_end", cab.size() - 1},
        };
        for (const auto& cut : cuts) {
            SCOPED_TRACE(cut.name);
            const fs::path path = dir / "cut.cab";
            rt::WriteFile(path, cab);
            rt::OpenedFile opened(path);
            ASSERT_EQ(opened.openCode(), 0);
            refhost::ListEnd end{};
            const std::vector<refhost::Row> rows = opened.List(&end);
            ASSERT_EQ(rows.size(), 2u);
            fs::resize_file(path, cut.at);
            std::string got;
            const size_t entry = cut.at < BlockAt(cab, reserve, 9) ? 0 : 1;
            const uint16_t code = opened.Extract(rows[entry].number, &got);
            EXPECT_NE(code, 0);
            EXPECT_TRUE(got == folders[0].files[entry].data.substr(0, got.size()));
            const std::string said = opened.failure().message;
            EXPECT_NE(said.find("its stream ended before its size"), std::string::npos) << said;
        }
    }
}

}  // namespace
}  // namespace cabtest
