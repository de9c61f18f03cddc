// Real archives made by real tools, listed and extracted through the filter
// over the reference host: what the filter sends must be what 7zz,
// cabextract and the tools' own extraction say is in them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "filter_harness.h"
#include "platform/civil_time.h"

namespace rt {
namespace {

// Takes calendar numbers as people write them and shifts them to what std::tm counts from: years
// from 1900 and months from 0, so 2021 and 3 become 121 and 2.
int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return platform::UtcSeconds(fields);
}

// Stamps a file, a folder or, because links are not followed, the link itself. A failed ASSERT
// returns from this helper alone: the test is marked failed, but its caller carries on.
void SetTime(const fs::path& path, int64_t seconds) {
    // The first element is the access time, the second the modification time. Zero nanoseconds
    // keep the stamp on a whole second.
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The tree every 7z case packs: text and noise across several copy chunks,
// an empty file, an empty folder, names beyond ASCII and beyond the BMP.
void MakeTree(const fs::path& root) {
    WriteFile(root / "readme.txt", TextBytes(5000, 1));
    WriteFile(root / "data" / "noise.bin", NoiseBytes(150000, 2));
    WriteFile(root / "data" / "big.txt", TextBytes(400000, 3));
    WriteFile(root / "empty.txt", "");
    fs::create_directories(root / "empty folder");
    WriteFile(root / "ünïcødé" / "café.txt", TextBytes(777, 4));
    WriteFile(root / "emoji 😀 𝄞.txt", TextBytes(33, 5));
    // The step is added before each use, so the first item gets 05:07:08 and the next 05:08:09.
    // Odd and even seconds alternate, and both the exact and the rounded-down stamp are exercised.
    int64_t t = Utc(2021, 3, 4, 5, 6, 7);  // odd seconds: the stamp keeps even ones
    // This has to follow all the writing, since creating a file changes its folder's modification
    // time. The iterator yields the folders below root but not root itself, and its order is
    // unspecified, so tests compare stamps with a tool's listing and not with fixed values.
    for (const auto& item : fs::recursive_directory_iterator(root)) SetTime(item.path(), t += 61);
}

struct SevenZipCase {
    const char* name;
    std::vector<std::string> switches;
    const char* method;  // what 7zz's listing shows for the packed files
};

class SevenZipMethods : public ::testing::TestWithParam<SevenZipCase> {};

// 7zz serves as the reference twice: its listing gives the expected rows, and its extraction into
// "out" gives the expected bytes for the same rows.
TEST_P(SevenZipMethods, ListingAndBytesMatch7zz) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const SevenZipCase& c = GetParam();
    ScratchDir dir;
    MakeTree(dir / "src");
    std::vector<std::string> args = {"7zz", "a", "-bso0", "-bsp0"};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    args.insert(args.end(), {"test.7z", "src"});
    ASSERT_EQ(RunTool(args, dir.path()).exitCode, 0);

    const std::vector<ToolEntry> listing = SevenZipListing(dir / "test.7z");
    // Proves that the case tests what its name says. Had 7zz packed with another method, the
    // comparisons below could pass without reaching the intended decoder. One matching entry is
    // enough, as folders and empty files have no packed data.
    bool methodSeen = false;
    for (const ToolEntry& e : listing) methodSeen |= e.method.find(c.method) != std::string::npos;
    ASSERT_TRUE(methodSeen) << "7zz did not use " << c.method;

    OpenedFile opened(dir / "test.7z");
    ASSERT_EQ(opened.fileId(), ARCFILTER_FILE_ID_7Z);
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    refhost::ListEnd end{};
    const std::vector<refhost::Row> rows = opened.List(&end);
    EXPECT_EQ(end, refhost::ListEnd::kComplete);
    ExpectSameListing(rows, listing);

    ASSERT_EQ(RunTool({"7zz", "x", "-bso0", "-bsp0", "-oout", "test.7z"}, dir.path()).exitCode, 0);
    ExpectSameBytes(opened, rows, listing, dir / "out");
}

// The method strings are searched for as substrings, so the colon in "LZMA:" matters: plain "LZMA"
// would also match a listing that shows LZMA2. The case names become part of the test names, where
// GoogleTest accepts letters, digits and underscores but no spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(
    RealArchives, SevenZipMethods,
    ::testing::Values(SevenZipCase{"lzma_solid", {"-m0=LZMA", "-ms=on"}, "LZMA:"},
                      SevenZipCase{"lzma2_non_solid", {"-m0=LZMA2", "-ms=off"}, "LZMA2"},
                      SevenZipCase{"ppmd", {"-m0=PPMd"}, "PPMD"}, SevenZipCase{"bzip2", {"-m0=BZip2"}, "BZip2"},
                      SevenZipCase{"deflate", {"-m0=Deflate"}, "Deflate"}, SevenZipCase{"copy", {"-m0=Copy"}, "Copy"},
                      SevenZipCase{"bcj_lzma2", {"-mf=BCJ", "-m0=LZMA2"}, "BCJ"},
                      SevenZipCase{"bcj2", {"-mf=BCJ2"}, "BCJ2"}),
    [](const ::testing::TestParamInfo<SevenZipCase>& param) { return std::string(param.param.name); });

TEST(SevenZipArchives, NoEntriesListsNothingAndEnds) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    WriteFile(dir / "only.txt", "x");
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "empty.7z", "only.txt"}, dir.path()).exitCode, 0);
    // Deleting the sole entry leaves a valid archive with nothing in it, which is a different
    // input from a zero-byte file.
    ASSERT_EQ(RunTool({"7zz", "d", "-bso0", "empty.7z", "only.txt"}, dir.path()).exitCode, 0);
    ASSERT_TRUE(SevenZipListing(dir / "empty.7z").empty());

    OpenedFile opened(dir / "empty.7z");
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    refhost::ListEnd end{};
    EXPECT_TRUE(opened.List(&end).empty());
    EXPECT_EQ(end, refhost::ListEnd::kComplete);
    std::string bytes;
    // With no rows, any entry number is out of range, and the request must come back as its own
    // error code, not as success with empty bytes.
    EXPECT_EQ(opened.Extract(1, &bytes), ARCFILTER_E_NO_ENTRY);
}

TEST(SevenZipArchives, ThreeThousandEntriesInOrder) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    for (int i = 0; i < 3000; ++i) {
        // Spreads the files over 37 folders with sizes from 0 to 299 bytes. For example, i = 300
        // writes many/d4/f300.txt with no content, one of ten empty files among the 3000.
        WriteFile(dir / "many" / ("d" + std::to_string(i % 37)) / ("f" + std::to_string(i) + ".txt"),
                  TextBytes(static_cast<size_t>(i % 300), static_cast<uint32_t>(i)));
    }
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-bsp0", "-mx1", "many.7z", "many"}, dir.path()).exitCode, 0);
    const std::vector<ToolEntry> listing = SevenZipListing(dir / "many.7z");
    // 3000 files, 37 subfolders and the "many" folder itself. Checking the reference first means a
    // short listing from the tool cannot pass as agreement.
    ASSERT_EQ(listing.size(), 3000u + 37u + 1u);

    OpenedFile opened(dir / "many.7z");
    ASSERT_EQ(opened.openCode(), 0);
    refhost::ListEnd end{};
    const std::vector<refhost::Row> rows = opened.List(&end);
    EXPECT_EQ(end, refhost::ListEnd::kComplete);
    ExpectSameListing(rows, listing);
    ASSERT_EQ(RunTool({"7zz", "x", "-bso0", "-bsp0", "-oout", "many.7z"}, dir.path()).exitCode, 0);
    ExpectSameBytes(opened, rows, listing, dir / "out");
}

// Times the row cannot carry show as no value; the rest as DOS stamps.
TEST(SevenZipArchives, TimesOutsideTheHostsRangeShowNoValue) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    // Each row pairs a file time with the stamp expected for it. Stamps move in two-second steps,
    // rounded down: 23:59:59 shows as 23:59:58, and 0xFFFFFFFF, which is 06:28:15, shows as
    // 06:28:14. An empty optional means that the row must carry no time.
    const struct {
        const char* name;
        int64_t time;
        std::optional<std::string> stamp;
    } files[] = {
        // libarchive reads a 7z time before 1970 as 0, which the filter's
        // stamp clamps to its first second like any time before 1980.
        {"t/before_1970.txt", Utc(1960, 6, 1, 0, 0, 0), "1980-01-01T00:00:00"},
        {"t/before_1980.txt", Utc(1975, 6, 1, 12, 0, 0), "1980-01-01T00:00:00"},
        {"t/leap_day.txt", Utc(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:58"},
        {"t/u32_last.txt", 0xFFFFFFFFll, "2106-02-07T06:28:14"},
        {"t/past_u32.txt", Utc(2107, 1, 1, 0, 0, 0), std::nullopt},
    };
    for (const auto& f : files) {
        WriteFile(dir / f.name, f.name);
        SetTime(dir / f.name, f.time);
    }
    // The folder is stamped after the loop, because each file written into it would have replaced
    // its modification time.
    SetTime(dir / "t", Utc(2001, 1, 1, 0, 0, 0));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "times.7z", "t"}, dir.path()).exitCode, 0);
    // Packs the same tree with -mtm-, which leaves modification times out, so every row must then
    // show no value whatever the file's own time was.
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-mtm-", "notimes.7z", "t"}, dir.path()).exitCode, 0);

    for (const bool withTimes : {true, false}) {
        SCOPED_TRACE(withTimes ? "times.7z" : "notimes.7z");
        OpenedFile opened(dir / (withTimes ? "times.7z" : "notimes.7z"));
        ASSERT_EQ(opened.openCode(), 0);
        refhost::ListEnd end{};
        const std::vector<refhost::Row> rows = opened.List(&end);
        // One row for each file, plus one for the folder "t".
        ASSERT_EQ(rows.size(), std::size(files) + 1);
        // Keyed by path, so the checks below do not depend on the order in which 7zz stored the
        // entries.
        std::map<std::string, std::optional<std::string>> stamps;
        for (const refhost::Row& row : rows) stamps[RowPath(row)] = RowStamp(row);
        EXPECT_EQ(stamps["t"], withTimes ? std::optional<std::string>("2001-01-01T00:00:00") : std::nullopt);
        for (const auto& f : files) {
            SCOPED_TRACE(f.name);
            EXPECT_EQ(stamps[ToolPathAsSent(f.name)], withTimes ? f.stamp : std::nullopt);
        }
    }
}

// Each row must arrive exactly once and in order although the listing is broken off after every
// one. That holds only if the session keeps its position between List calls and counts the row
// that stopped it as delivered.
TEST(SevenZipArchives, ListingStoppedAfterEveryRowResumesWhereItStopped) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    MakeTree(dir / "src");
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "test.7z", "src"}, dir.path()).exitCode, 0);
    OpenedFile opened(dir / "test.7z");
    ASSERT_EQ(opened.openCode(), 0);
    std::vector<refhost::Row> rows;
    int calls = 0;
    refhost::ListEnd end = refhost::ListEnd::kStopped;
    // Starting from kStopped lets the loop run the first time. The cap of 100 calls is far above
    // the ten entries of the tree; a listing that never completes leaves end at kStopped and fails
    // the check below instead of hanging.
    while (end == refhost::ListEnd::kStopped && calls++ < 100) {
        end = opened.session()
                  .List([&rows](const refhost::Row& row) {
                      rows.push_back(row);
                      // Returning false asks List to stop after this row.
                      return false;
                  })
                  .end;
    }
    EXPECT_EQ(end, refhost::ListEnd::kComplete);
    ExpectSameListing(rows, SevenZipListing(dir / "test.7z"));
}

// Runs the rest of a scope in another time zone.
class ZoneScope {
public:
    // Changes the zone for the whole process, not just this thread. The old value is copied into a
    // string because the pointer from getenv may not survive setenv, and tzset makes the C library
    // read the new value.
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // No value means that TZ was not set at all, so the destructor removes the variable again
    // instead of setting it.
    std::optional<std::string> saved_;
};

struct CabinetCase {
    const char* name;
    std::vector<std::string> switches;
};

class CabinetMethods : public ::testing::TestWithParam<CabinetCase> {};

TEST_P(CabinetMethods, ListingMatchesCabextractAndBytesMatch) {
    ASSERT_TRUE(Have("gcab") && Have("cabextract")) << "gcab or cabextract is not installed";
    ScratchDir dir;
    WriteFile(dir / "src" / "readme.txt", TextBytes(5000, 1));
    WriteFile(dir / "src" / "data" / "noise.bin", NoiseBytes(150000, 2));
    WriteFile(dir / "src" / "data" / "big.txt", TextBytes(300000, 3));
    WriteFile(dir / "src" / "empty.txt", "");
    WriteFile(dir / "src" / "ünï.txt", TextBytes(99, 4));
    // Steps of an hour and one second give every item its own time, with seconds alternating
    // between even and odd.
    int64_t t = Utc(2019, 7, 8, 9, 10, 11);
    for (const auto& item : fs::recursive_directory_iterator(dir / "src")) SetTime(item.path(), t += 3601);
    std::vector<std::string> args = {"gcab", "-c"};
    args.insert(args.end(), GetParam().switches.begin(), GetParam().switches.end());
    args.insert(args.end(), {"../test.cab", "readme.txt", "data/noise.bin", "data/big.txt", "empty.txt", "ünï.txt"});
    ASSERT_EQ(RunTool(args, dir / "src").exitCode, 0);

    // The expected times are read before the zone changes below, so they come from the tool
    // running in the original zone.
    const std::vector<ToolEntry> listing = CabextractListing(dir / "test.cab");
    // Five files were named and five entries are expected: the "data" folder appears only within
    // paths and has no entry of its own.
    ASSERT_EQ(listing.size(), 5u);
    // A cabinet's times carry no zone: the row shows them as stored, in
    // whatever zone the host runs.
    const ZoneScope zone("JST-9");  // a POSIX zone: no time-zone data needed
    OpenedFile opened(dir / "test.cab");
    ASSERT_EQ(opened.fileId(), ARCFILTER_FILE_ID_CAB);
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    refhost::ListEnd end{};
    const std::vector<refhost::Row> rows = opened.List(&end);
    EXPECT_EQ(end, refhost::ListEnd::kComplete);
    ExpectSameListing(rows, listing);

    ASSERT_EQ(RunTool({"cabextract", "-q", "-d", "out", "test.cab"}, dir.path()).exitCode, 0);
    ExpectSameBytes(opened, rows, listing, dir / "out");
}

INSTANTIATE_TEST_SUITE_P(RealArchives, CabinetMethods,
                         ::testing::Values(CabinetCase{"uncompressed", {}}, CabinetCase{"mszip", {"-z"}}),
                         [](const ::testing::TestParamInfo<CabinetCase>& param) {
                             return std::string(param.param.name);
                         });

// A small Windows program with a 7z archive appended, optionally with the
// configuration text a self-extracting module keeps between the two.
struct SfxCase {
    const char* name;
    // Bytes placed as they are between the program and the archive; when there are none, the
    // archive starts right where the program ends.
    std::string between;
};

class SelfExtracting : public ::testing::TestWithParam<SfxCase> {};

TEST_P(SelfExtracting, ListingAndBytesMatchThePayload) {
    ASSERT_TRUE(Have("7zz") && Have("x86_64-w64-mingw32-gcc-posix")) << "7zz or the MinGW compiler is not installed";
    ScratchDir dir;
    WriteFile(dir / "stub.c", "#include <stdio.h>\nint main(void) { puts(\"self-extracting\"); return 0; }\n");
    ASSERT_EQ(RunTool({"x86_64-w64-mingw32-gcc-posix", "-O2", "-s", "-o", "stub.exe", "stub.c"}, dir.path()).exitCode,
              0);
    MakeTree(dir / "src");
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "payload.7z", "src"}, dir.path()).exitCode, 0);
    // The payload is appended unchanged, so payload.7z on its own supplies both the expected
    // listing and the expected bytes.
    WriteFile(dir / "sfx.exe", ReadFile(dir / "stub.exe") + GetParam().between + ReadFile(dir / "payload.7z"));

    const std::vector<ToolEntry> listing = SevenZipListing(dir / "payload.7z");
    OpenedFile opened(dir / "sfx.exe");
    // The file must be recognised as self-extracting, with an id separate from that of a plain 7z,
    // even though the entries inside are the same.
    ASSERT_EQ(opened.fileId(), ARCFILTER_FILE_ID_7Z_SFX);
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    refhost::ListEnd end{};
    const std::vector<refhost::Row> rows = opened.List(&end);
    EXPECT_EQ(end, refhost::ListEnd::kComplete);
    ExpectSameListing(rows, listing);
    ASSERT_EQ(RunTool({"7zz", "x", "-bso0", "-bsp0", "-oout", "payload.7z"}, dir.path()).exitCode, 0);
    ExpectSameBytes(opened, rows, listing, dir / "out");
}

INSTANTIATE_TEST_SUITE_P(
    RealArchives, SelfExtracting,
    ::testing::Values(SfxCase{"appended", ""},
                      SfxCase{
                          "after_configuration_text",
                          ";!@Install@!UTF-8!\nTitle=\"arcfilter test\"\nRunProgram=\"setup.exe\"\n;!@InstallEnd@!\n"}),
    [](const ::testing::TestParamInfo<SfxCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace rt
