// Windows programs that carry a Cabinet, built by the MinGW toolchain at
// test time the way installer packagers ship them: the cabinet appended to
// the program, or linked in as an RCDATA resource. Each is identified as a
// Cabinet and reads as cabextract reads it; a 7z payload beside a cabinet
// still makes the program a self-extracting 7z archive.
#include <gtest/gtest.h>

#include <algorithm>

#include "command_under_test.h"
#include "filter_harness.h"
#include "refhost/formats/file_identity.h"
#include "refhost/stream/streams.h"

namespace rt {
namespace {

// Builds real PE programs from a stub and two payload archives, then compares what the filter and
// the arcfilter command make of them with what cabextract and 7zz report. MakeParts fills a
// scratch folder, a ProgramCase joins the parts into setup.exe, and the parameterized tests then
// check identification, opening, listing and the command's output. A failed ASSERT in MakeParts
// returns from that function alone, so the callers check HasFatalFailure before they use the
// parts.
constexpr const char* kGcc = "x86_64-w64-mingw32-gcc-posix";
constexpr const char* kWindres = "x86_64-w64-mingw32-windres";

// What the programs are made of, in `dir`: stub.exe, a program with nothing
// appended; payload.cab (gcab, MSZIP) of a small tree and payload.7z of
// another; resource.exe, the stub with payload.cab as its RCDATA resource.
void MakeParts(const fs::path& dir) {
    ASSERT_TRUE(Have(kGcc) && Have(kWindres)) << "the MinGW compiler or windres is not installed";
    ASSERT_TRUE(Have("gcab") && Have("7zz") && Have("cabextract")) << "gcab, 7zz or cabextract is not installed";
    WriteFile(dir / "stub.c", "#include <stdio.h>\nint main(void) { puts(\"setup\"); return 0; }\n");
    ASSERT_EQ(RunTool({kGcc, "-O2", "-s", "-o", "stub.exe", "stub.c"}, dir).exitCode, 0);

    // A Cabinet holds its data in blocks of at most 32768 uncompressed bytes, so the files of
    // 150000 and 400000 bytes run across several blocks, while empty.txt has no data at all.
    WriteFile(dir / "cab" / "readme.txt", TextBytes(5000, 1));
    WriteFile(dir / "cab" / "data" / "noise.bin", NoiseBytes(150000, 2));
    WriteFile(dir / "cab" / "data" / "big.txt", TextBytes(400000, 3));
    WriteFile(dir / "cab" / "empty.txt", "");
    // gcab runs inside cab, so the stored names are relative to it. The four files named here are
    // the four entries the tests count.
    ASSERT_EQ(
        RunTool({"gcab", "-c", "-z", "../payload.cab", "readme.txt", "data/noise.bin", "data/big.txt", "empty.txt"},
                dir / "cab")
            .exitCode,
        0);
    WriteFile(dir / "sz" / "seven.txt", TextBytes(7000, 4));
    WriteFile(dir / "sz" / "zip" / "noise.bin", NoiseBytes(20000, 5));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-bsp0", "payload.7z", "./sz/*"}, dir).exitCode, 0);

    // RCDATA is raw data, so the cabinet's bytes go in unchanged. Linked this way it lies inside
    // the program's own sections, not past their end as an appended cabinet does.
    WriteFile(dir / "resource.rc", "1 RCDATA \"payload.cab\"\n");
    ASSERT_EQ(RunTool({kWindres, "resource.rc", "-O", "coff", "-o", "resource.o"}, dir).exitCode, 0);
    ASSERT_EQ(RunTool({kGcc, "-O2", "-s", "-o", "resource.exe", "stub.c", "resource.o"}, dir).exitCode, 0);
}

// A file that cannot be opened adds a failure and yields 0, which matches none of the expected
// IDs. EXPECT is used because ASSERT cannot leave a function that returns a value.
uint16_t IdentifiedFileId(const fs::path& file) {
    std::string error;
    const refhost::StreamPtr stream = refhost::OpenFileStream(file.string(), &error);
    EXPECT_TRUE(stream) << error;
    return stream ? refhost::IdentifyFile(stream.get()).fileId : 0;
}

RunResult Arcfilter(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv = {Command()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, cwd);
}

// A 7z that 7zz never finished: its start header still zeros.
std::string Unfinished7z(const fs::path& dir) {
    std::string bytes = ReadFile(dir / "payload.7z");
    std::fill(bytes.begin() + 8, bytes.begin() + 32, '\0');
    return bytes;
}

// Counts newline characters, so a last line without one is not counted. A CSV listing of four
// entries gives 5: the header and four rows.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The test parameters exist before any scratch folder does, so a case holds a function that the
// test calls after MakeParts, not the bytes themselves. A lambda without captures converts to this
// pointer.
struct ProgramCase {
    const char* name;
    // The program's bytes, from the parts in the folder.
    std::string (*make)(const fs::path& dir);
};

class CabinetPrograms : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(CabinetPrograms, AreCabinetsReadAsCabextractReadsThem) {
    ScratchDir dir;
    MakeParts(dir.path());
    if (HasFatalFailure()) return;
    WriteFile(dir / "setup.exe", GetParam().make(dir.path()));
    const std::vector<ToolEntry> listing = CabextractListing(dir / "setup.exe");
    ASSERT_EQ(listing.size(), 4u) << "cabextract finds the cabinet";
    ASSERT_EQ(RunTool({"cabextract", "-q", "-d", "theirs", "setup.exe"}, dir.path()).exitCode, 0);

    // Found as scan finds it: a program is searched.
    EXPECT_EQ(IdentifiedFileId(dir / "setup.exe"), ARCFILTER_FILE_ID_CAB);
    OpenedFile opened(dir / "setup.exe");
    ASSERT_EQ(opened.fileId(), ARCFILTER_FILE_ID_CAB);
    ASSERT_NO_FATAL_FAILURE(ExpectReadsAsTheTool(opened, listing, dir / "theirs"));

    const RunResult list = Arcfilter({"list", "--csv", "setup.exe"}, dir.path());
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(Lines(list.out), 1 + listing.size()) << list.out;
    const RunResult extract = Arcfilter({"extract", "setup.exe", "--all", "-d", "ours"}, dir.path());
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
    EXPECT_EQ(TreeFiles(dir / "ours"), TreeFiles(dir / "theirs"));
}

INSTANTIATE_TEST_SUITE_P(
    RealArchives, CabinetPrograms,
    ::testing::Values(ProgramCase{"appended",
                                  [](const fs::path& d) {
                                      return ReadFile(d / "stub.exe") + ReadFile(d / "payload.cab");
                                  }},
                      ProgramCase{"rcdata_resource", [](const fs::path& d) { return ReadFile(d / "resource.exe"); }},
                      // A 7z signature whose start header does not hold
                      // makes no payload while a cabinet follows.
                      ProgramCase{"unfinished_7z_then_cabinet",
                                  [](const fs::path& d) {
                                      return ReadFile(d / "stub.exe") + Unfinished7z(d) + ReadFile(d / "payload.cab");
                                  }},
                      ProgramCase{"bare_7z_signature_then_cabinet",
                                  [](const fs::path& d) {
                                      return ReadFile(d / "stub.exe") + "7z\xBC\xAF\x27\x1C" + NoiseBytes(500, 7) +
                                             ReadFile(d / "payload.cab");
                                  }}),
    [](const ::testing::TestParamInfo<ProgramCase>& param) { return std::string(param.param.name); });

class SevenZipAndCabinetPrograms : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(SevenZipAndCabinetPrograms, AreSelfExtracting7zArchives) {
    ScratchDir dir;
    MakeParts(dir.path());
    if (HasFatalFailure()) return;
    WriteFile(dir / "setup.exe", GetParam().make(dir.path()));
    const std::vector<ToolEntry> listing = SevenZipListing(dir / "payload.7z");

    EXPECT_EQ(IdentifiedFileId(dir / "setup.exe"), ARCFILTER_FILE_ID_7Z_SFX);
    OpenedFile opened(dir / "setup.exe");
    ASSERT_EQ(opened.fileId(), ARCFILTER_FILE_ID_7Z_SFX);
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    refhost::ListEnd end{};
    ExpectSameListing(opened.List(&end), listing);
    EXPECT_EQ(end, refhost::ListEnd::kComplete);

    const RunResult list = Arcfilter({"list", "--csv", "setup.exe"}, dir.path());
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(Lines(list.out), 1 + listing.size()) << list.out;
}

INSTANTIATE_TEST_SUITE_P(
    RealArchives, SevenZipAndCabinetPrograms,
    ::testing::Values(ProgramCase{"cabinet_resource_then_7z_appended",
                                  [](const fs::path& d) {
                                      // Here the cabinet lies inside the program and the 7z
                                      // archive past its end.
                                      return ReadFile(d / "resource.exe") + ReadFile(d / "payload.7z");
                                  }},
                      ProgramCase{"cabinet_and_7z_appended",
                                  [](const fs::path& d) {
                                      // The cabinet comes first behind the program, so the 7z
                                      // archive must be recognized although another archive stands
                                      // before it.
                                      return ReadFile(d / "stub.exe") + ReadFile(d / "payload.cab") +
                                             ReadFile(d / "payload.7z");
                                  }}),
    [](const ::testing::TestParamInfo<ProgramCase>& param) { return std::string(param.param.name); });

// Without a cabinet, the program's unfinished 7z payload is a damaged
// self-extracting archive, not an empty one.
TEST(CabinetPrograms, UnfinishedPayloadAloneIsDamaged) {
    ScratchDir dir;
    MakeParts(dir.path());
    if (HasFatalFailure()) return;
    WriteFile(dir / "setup.exe", ReadFile(dir / "stub.exe") + Unfinished7z(dir.path()));
    EXPECT_EQ(IdentifiedFileId(dir / "setup.exe"), ARCFILTER_FILE_ID_7Z_SFX);
    const RunResult list = Arcfilter({"list", "setup.exe"}, dir.path());
    EXPECT_EQ(list.exitCode, 5) << list.out << list.err;
    EXPECT_NE(list.err.find("start header"), std::string::npos) << list.err;
}

// scan keeps identification cheap: it searches programs for a Cabinet, no
// other file; a file named to list is searched whatever it is.
TEST(CabinetPrograms, ScanSearchesProgramsOnly) {
    ScratchDir dir;
    MakeParts(dir.path());
    if (HasFatalFailure()) return;
    const std::string cabinet = ReadFile(dir / "payload.cab");
    WriteFile(dir / "tree" / "setup.exe", ReadFile(dir / "stub.exe") + cabinet);
    WriteFile(dir / "tree" / "plain.cab", cabinet);
    // The noise moves the cabinet 100000 bytes into a file that is no program, so scan must pass
    // it over while list must find it.
    WriteFile(dir / "tree" / "data.bin", NoiseBytes(100000, 6) + cabinet);
    WriteFile(dir / "tree" / "stub.exe", ReadFile(dir / "stub.exe"));

    const RunResult scan = Arcfilter({"scan", "tree"}, dir.path());
    EXPECT_EQ(scan.exitCode, 0) << scan.err;
    // setup.exe and plain.cab count, with four entries each: 2 archives and 8 entries. Had scan
    // searched data.bin too, the totals would be 3 and 12.
    EXPECT_NE(scan.out.find("archives: 2\n"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("entries: 8\n"), std::string::npos) << scan.out;

    const RunResult list = Arcfilter({"list", "--csv", "tree/data.bin"}, dir.path());
    EXPECT_EQ(list.exitCode, 0) << list.err;
    // The header and the cabinet's four entries.
    EXPECT_EQ(Lines(list.out), 5u) << list.out;
    const RunResult program = Arcfilter({"list", "tree/stub.exe"}, dir.path());
    EXPECT_EQ(program.exitCode, 4) << program.err;
    EXPECT_NE(program.err.find("a PE executable with nothing appended and no Cabinet inside"), std::string::npos)
        << program.err;
}

}  // namespace
}  // namespace rt
