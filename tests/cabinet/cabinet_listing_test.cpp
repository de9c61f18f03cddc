// Single cabinets in every method the writer stores, through the filter:
// rows and bytes are cabextract's; names read as their flag says, times
// show exactly as stored whatever the zone.
#include <gtest/gtest.h>

#include "cabinet_tools.h"
#include "filter_harness.h"

namespace cabtest {
namespace {

using rt::NoiseBytes;
using rt::TextBytes;

// Files across several frames, one frame exactly, an odd tail, an empty
// file, a folder in the name.
std::vector<CabFile> SomeFiles(uint32_t seed) {
    // Laid end to end in a folder these make 107802 bytes, three full 32768-byte frames and 9498
    // bytes more, so noise.bin and frame.bin both cross frame edges. The seconds are even because
    // the format stores them in steps of two.
    return {{"readme.txt", TextBytes(5000, seed)},
            {"data\\noise.bin", NoiseBytes(70001, seed + 1), false, {2021, 3, 4, 5, 6, 8}},
            {"empty.txt", "", false, {1999, 12, 31, 23, 59, 58}},
            {"frame.bin", NoiseBytes(32768, seed + 2), false, {2038, 1, 19, 3, 14, 6}},
            {"tail.txt", TextBytes(33, seed + 3), false, {1980, 1, 1, 0, 0, 0}}};
}

// The seed goes in front of each whole path, as in "10_data\noise.bin", so folders with different
// seeds can share a cabinet without a name occurring twice. The files use seed to seed + 3, so
// seeds ten apart also give them different contents.
CabFolder Folder(Method method, int window, uint32_t seed) {
    CabFolder folder;
    folder.method = method;
    folder.window = window;
    folder.files = SomeFiles(seed);
    for (CabFile& file : folder.files) file.name = std::to_string(seed) + "_" + file.name;
    return folder;
}

// The name becomes the end of the test's name, so it must be unique and hold only letters, digits
// and underscores. The folders all go into one cabinet, in this order.
struct MethodCase {
    const char* name;
    std::vector<CabFolder> folders;
};

class WriterCabinets : public ::testing::TestWithParam<MethodCase> {};

TEST_P(WriterCabinets, ListingAndBytesMatchCabextract) {
    ASSERT_TRUE(rt::Have("cabextract")) << "cabextract is not installed";
    rt::ScratchDir dir;
    rt::WriteFile(dir / "test.cab", WriteCabinets(GetParam().folders).at(0));
    const std::vector<rt::ToolEntry> listing = rt::CabextractListing(dir / "test.cab");
    // SomeFiles gives five files a folder, so three_folders must list 15. This checks the
    // reference itself before the filter is compared with it.
    ASSERT_EQ(listing.size(), 5 * GetParam().folders.size());

    // Twelve hours ahead of UTC, with daylight saving, and set only after cabextract's listing was
    // taken: a stamp that the filter passed through local time would differ from the listing.
    const ZoneScope zone("NZST-12NZDT,M9.5.0,M4.1.0/3");
    rt::OpenedFile opened(dir / "test.cab");
    ASSERT_EQ(opened.fileId(), ARCFILTER_FILE_ID_CAB);
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    EXPECT_EQ(opened.failure().kind, refhost::ErrorKind::kNone) << "a lone cabinet opens without a note";
    refhost::ListEnd end{};
    const std::vector<refhost::Row> rows = opened.List(&end);
    EXPECT_EQ(end, refhost::ListEnd::kComplete);
    rt::ExpectSameListing(rows, listing);

    ASSERT_EQ(rt::RunTool({"cabextract", "-q", "-d", "out", "test.cab"}, dir.path()).exitCode, 0);
    rt::ExpectSameBytes(opened, rows, listing, dir / "out");
}

// The window matters to LZX alone, where it is the power of two of the window's size: 15 is 32 KiB
// and 21 is 2 MiB. The last case changes method from folder to folder within one cabinet.
INSTANTIATE_TEST_SUITE_P(Methods, WriterCabinets,
                         ::testing::Values(MethodCase{"stored", {Folder(Method::kNone, 0, 10)}},
                                           MethodCase{"lzx_window_15", {Folder(Method::kLzx, 15, 20)}},
                                           MethodCase{"lzx_window_21", {Folder(Method::kLzx, 21, 30)}},
                                           MethodCase{"mszip", {Folder(Method::kMszip, 0, 40)}},
                                           MethodCase{"three_folders",
                                                      {Folder(Method::kMszip, 0, 50), Folder(Method::kLzx, 16, 60),
                                                       Folder(Method::kNone, 0, 70)}}),
                         [](const ::testing::TestParamInfo<MethodCase>& param) {
                             return std::string(param.param.name);
                         });

// The data of each file is its place in the table, "1" to "13", which lets an extraction show that
// it reached the right entry. The limit for times is an unsigned 32-bit count of seconds since
// 1970, which ends at 2106-02-07T06:28:15; with even seconds only, :14 is the last that fits and
// :16 the first that does not.
TEST(WriterCabinets, NamesReadAsTheirFlagSaysAndTimesShowAsStored) {
    const struct {
        CabFile file;
        const char* path;  // UTF-8, as the filter sends it
        std::optional<std::string> stamp;
    } cases[] = {
        // No flag: one character per byte, as Latin-1, nothing lost.
        {{"caf\xE9 na\xEFve.txt", "1"}, "caf\xC3\xA9 na\xC3\xAFve.txt", "2020-01-02T03:04:06"},
        {{"\xC3\xA9t\xC3\xA9\x80\xFF.txt", "2"},
         "\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9\xC2\x80\xC3\xBF.txt",
         "2020-01-02T03:04:06"},
        // Flagged: UTF-8, beyond the BMP too; an ill-formed byte becomes U+FFFD.
        {{"\xC3\xBCn\xC3\xAF/\xE3\x83\x95.txt", "3", true},
         "\xC3\xBCn\xC3\xAF\\\xE3\x83\x95.txt",
         "2020-01-02T03:04:06"},
        {{"\xF0\x9F\x98\x80.txt", "4", true}, "\xF0\x9F\x98\x80.txt", "2020-01-02T03:04:06"},
        {{"bad\xFF.txt", "5", true}, "bad\xEF\xBF\xBD.txt", "2020-01-02T03:04:06"},
        {{"dir\\sub/x.txt", "6"}, "dir\\sub\\x.txt", "2020-01-02T03:04:06"},
        // Times as stored; none where no calendar or the row's range has them.
        {{"leap", "7", false, {2024, 2, 29, 23, 59, 58}}, "leap", "2024-02-29T23:59:58"},
        {{"first", "8", false, {1980, 1, 1, 0, 0, 0}}, "first", "1980-01-01T00:00:00"},
        {{"last", "9", false, {2106, 2, 7, 6, 28, 14}}, "last", "2106-02-07T06:28:14"},
        {{"past_u32", "10", false, {2106, 2, 7, 6, 28, 16}}, "past_u32", std::nullopt},
        {{"month_13", "11", false, {2001, 13, 1, 0, 0, 0}}, "month_13", std::nullopt},
        {{"feb_30", "12", false, {2001, 2, 30, 0, 0, 0}}, "feb_30", std::nullopt},
        {{"hour_25", "13", false, {2001, 1, 1, 25, 0, 0}}, "hour_25", std::nullopt},
    };
    CabFolder folder;
    folder.method = Method::kLzx;
    // Files go in by table order, and the checks below pair row i with case i.
    for (const auto& c : cases) folder.files.push_back(c.file);
    rt::ScratchDir dir;
    rt::WriteFile(dir / "names.cab", WriteCabinets({folder}).at(0));

    // The cabinet is written once, before any zone is set, and the same stamps are expected at
    // UTC, ahead of it and behind it.
    for (const char* zone : {"UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0"}) {
        SCOPED_TRACE(zone);
        const ZoneScope scope(zone);
        rt::OpenedFile opened(dir / "names.cab");
        ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
        refhost::ListEnd end{};
        const std::vector<refhost::Row> rows = opened.List(&end);
        // Must stop the test when it fails, since the loop indexes cases by row.
        ASSERT_EQ(rows.size(), std::size(cases));
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(cases[i].path);
            EXPECT_EQ(rt::RowPath(rows[i]), cases[i].path);
            EXPECT_EQ(rt::RowStamp(rows[i]), cases[i].stamp);
            EXPECT_EQ(rows[i].size, cases[i].file.data.size());
        }
        std::string bytes;
        // Entry numbers count from 1, so 13 is the last file, hour_25: an entry whose time cannot
        // be shown still extracts.
        EXPECT_EQ(opened.Extract(13, &bytes), 0);
        EXPECT_EQ(bytes, "13");
    }
}

}  // namespace
}  // namespace cabtest
