// Cabinets that do not begin their file: after other data, several in one
// file, a split set's member after other data. The Cabinet archive stream
// searches for them; rows and bytes are cabextract's, through the filter
// and through the command. Data that holds only the signature fails as no
// Cabinet, and a cabinet too damaged to read as a damaged one.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "cabinet_tools.h"
#include "command_under_test.h"
#include "filter_harness.h"
#include "refhost/formats/file_identity.h"
#include "refhost/stream/status.h"
#include "refhost/stream/streams.h"

namespace cabtest {
namespace {

using rt::NoiseBytes;
using rt::TextBytes;

constexpr size_t kMiB = 1024 * 1024;

CabFolder Folder(Method method, const std::string& prefix, uint32_t seed) {
    CabFolder folder;
    folder.method = method;
    folder.files = {{prefix + "readme.txt", TextBytes(5000, seed)},
                    {prefix + "data\\noise.bin", NoiseBytes(70001, seed + 1), false, {2021, 3, 4, 5, 6, 8}},
                    {prefix + "empty.txt", ""}};
    return folder;
}

std::string Cabinet(Method method, const std::string& prefix, uint32_t seed) {
    return WriteCabinets({Folder(method, prefix, seed)}).at(0);
}

// The signature where no header follows it: before zeros (a recorded size
// of 0) and before text.
std::string BareSignatures() {
    return "MSCF" + std::string(40, '\0') + "MSCF is the signature of a Cabinet file, and this is no header";
}

// A cabinet with the header's shape whose headers libmspack cannot read:
// no folders recorded.
std::string WithoutFolders(const std::string& cabinet) {
    std::string bytes = cabinet;
    bytes[26] = bytes[27] = '\0';
    return bytes;
}

rt::RunResult Arcfilter(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv = {rt::Command()};
    argv.insert(argv.end(), args.begin(), args.end());
    return rt::RunTool(argv, cwd);
}

uint16_t Identified(const fs::path& file, refhost::FileIdentity (*identify)(HostIO*)) {
    std::string error;
    const refhost::StreamPtr stream = refhost::OpenFileStream(file.string(), &error);
    EXPECT_TRUE(stream) << error;
    return stream ? identify(stream.get()).fileId : 0;
}

struct EmbeddedCase {
    const char* name;
    std::function<std::string()> bytes;
    size_t entries;
};

class EmbeddedCabinets : public ::testing::TestWithParam<EmbeddedCase> {};

TEST_P(EmbeddedCabinets, ListAndExtractAsCabextractDoes) {
    ASSERT_TRUE(rt::Have("cabextract")) << "cabextract is not installed";
    rt::ScratchDir dir;
    const fs::path file = dir / "data.bin";
    rt::WriteFile(file, GetParam().bytes());
    const std::vector<rt::ToolEntry> listing = rt::CabextractListing(file);
    ASSERT_EQ(listing.size(), GetParam().entries) << "cabextract finds every cabinet";
    ASSERT_EQ(rt::RunTool({"cabextract", "-q", "-d", "theirs", "data.bin"}, dir.path()).exitCode, 0);

    rt::OpenedFile opened(file, ARCFILTER_FILE_ID_CAB);
    ASSERT_NO_FATAL_FAILURE(rt::ExpectReadsAsTheTool(opened, listing, dir / "theirs"));

    // A file named on the command line is searched; scan searches programs only.
    EXPECT_EQ(Identified(file, &refhost::IdentifyNamedFile), ARCFILTER_FILE_ID_CAB);
    EXPECT_EQ(Identified(file, &refhost::IdentifyFile), 0);
    const rt::RunResult list = Arcfilter({"list", "--csv", "data.bin"}, dir.path());
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(static_cast<size_t>(std::count(list.out.begin(), list.out.end(), '\n')), 1 + listing.size()) << list.out;
    const rt::RunResult extract = Arcfilter({"extract", "data.bin", "--all", "-d", "ours"}, dir.path());
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
    EXPECT_EQ(rt::TreeFiles(dir / "ours"), rt::TreeFiles(dir / "theirs"));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, EmbeddedCabinets,
    ::testing::Values(
        EmbeddedCase{"after_1MiB_of_filler", [] { return NoiseBytes(kMiB, 1) + Cabinet(Method::kMszip, "", 10); }, 3},
        // The header lies across the edge of two of the blocks the search reads.
        EmbeddedCase{"across_a_block_edge", [] { return NoiseBytes(kMiB - 17, 2) + Cabinet(Method::kLzx, "", 20); }, 3},
        EmbeddedCase{"two_concatenated_after_filler",
                     [] {
                         return NoiseBytes(kMiB, 3) + Cabinet(Method::kLzx, "one\\", 30) +
                                Cabinet(Method::kNone, "two\\", 40);
                     },
                     6},
        EmbeddedCase{"three_apart",
                     [] {
                         return NoiseBytes(5000, 4) + Cabinet(Method::kNone, "one\\", 50) + NoiseBytes(70000, 5) +
                                Cabinet(Method::kMszip, "two\\", 60) + TextBytes(3000, 6) +
                                Cabinet(Method::kLzx, "three\\", 70) + NoiseBytes(100, 7);
                     },
                     9},
        // Neither a bare signature nor a damaged cabinet hides the one after it.
        EmbeddedCase{"after_signatures_and_a_damaged_cabinet",
                     [] {
                         return NoiseBytes(300000, 8) + BareSignatures() +
                                WithoutFolders(Cabinet(Method::kNone, "bad\\", 80)) + NoiseBytes(300000, 9) +
                                Cabinet(Method::kMszip, "", 90);
                     },
                     3}),
    [](const ::testing::TestParamInfo<EmbeddedCase>& param) { return std::string(param.param.name); });

// A signature at the first byte whose header libmspack cannot read, and a
// cabinet four bytes on (as in libmspack's own search test): the file is
// searched as one that does not begin with a cabinet, by list and by scan.
// With no cabinet further on, the first one's failure stands.
TEST(EmbeddedCabinets, UnreadableFirstCabinetIsSearchedPast) {
    ASSERT_TRUE(rt::Have("cabextract")) << "cabextract is not installed";
    rt::ScratchDir dir;
    const fs::path file = dir / "tree" / "data.cab";
    rt::WriteFile(file, "MSCF" + Cabinet(Method::kMszip, "", 10));
    const std::vector<rt::ToolEntry> listing = rt::CabextractListing(file);
    ASSERT_EQ(listing.size(), 3u) << "cabextract finds the cabinet";
    ASSERT_EQ(rt::RunTool({"cabextract", "-q", "-d", "theirs", "tree/data.cab"}, dir.path()).exitCode, 0);

    rt::OpenedFile opened(file);
    ASSERT_EQ(opened.fileId(), ARCFILTER_FILE_ID_CAB);
    ASSERT_NO_FATAL_FAILURE(rt::ExpectReadsAsTheTool(opened, listing, dir / "theirs"));

    const rt::RunResult extract = Arcfilter({"extract", "tree/data.cab", "--all", "-d", "ours"}, dir.path());
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
    EXPECT_TRUE(extract.err.empty()) << extract.err;
    EXPECT_EQ(rt::TreeFiles(dir / "ours"), rt::TreeFiles(dir / "theirs"));
    const rt::RunResult scan = Arcfilter({"scan", "tree"}, dir.path());
    EXPECT_EQ(scan.exitCode, 0) << scan.err;
    EXPECT_NE(scan.out.find("entries: 3\n"), std::string::npos) << scan.out;

    rt::WriteFile(dir / "alone.cab", WithoutFolders(Cabinet(Method::kMszip, "", 20)));
    const rt::RunResult alone = Arcfilter({"list", "alone.cab"}, dir.path());
    EXPECT_EQ(alone.exitCode, 5) << alone.err;
    EXPECT_NE(alone.err.find("its headers are malformed"), std::string::npos) << alone.err;
}

// A split set whose member holding the archive's own cabinet lies after
// other data: the rest of the set is found beside it, as for a member that
// is a file of its own.
TEST(EmbeddedCabinets, SetMemberAfterFillerJoinsItsSet) {
    ASSERT_TRUE(rt::Have("cabextract")) << "cabextract is not installed";
    const std::vector<CabFolder> folders = ChainedSet();
    SetLayout layout;
    layout.names = kRecordedNames;
    const std::vector<std::string> members = WriteCabinets(folders, layout);
    ASSERT_EQ(members.size(), 3u);
    const std::map<std::string, std::string> contents = Contents(folders);

    for (size_t embedded = 0; embedded < members.size(); ++embedded) {
        SCOPED_TRACE("member " + std::to_string(embedded + 1) + " after filler");
        rt::ScratchDir dir;
        std::vector<std::string> names = kDiskNames;
        names[embedded] = "setup.bin";
        std::vector<std::string> files = members;
        files[embedded] = NoiseBytes(kMiB + 3, 11) + members[embedded];
        const fs::path file = WriteMembers(dir.path(), files, names).at(embedded);

        const std::vector<rt::ToolEntry> listing = rt::CabextractListing(file);
        ASSERT_EQ(listing.size(), contents.size()) << "cabextract reads the whole set";
        ASSERT_EQ(rt::RunTool({"cabextract", "-q", "-d", "theirs", "setup.bin"}, dir.path()).exitCode, 0);
        ASSERT_EQ(rt::TreeFiles(dir / "theirs"), contents);

        rt::OpenedFile opened(file, ARCFILTER_FILE_ID_CAB);
        ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
        EXPECT_EQ(opened.failure().kind, refhost::ErrorKind::kNone) << opened.failure().message;
        refhost::ListEnd end{};
        const std::vector<refhost::Row> rows = opened.List(&end);
        rt::ExpectSameListing(rows, listing);
        rt::ExpectSameBytes(opened, rows, listing, dir / "theirs");

        const rt::RunResult extract = Arcfilter({"extract", "setup.bin", "--all", "-d", "ours"}, dir.path());
        ASSERT_EQ(extract.exitCode, 0) << extract.err;
        EXPECT_EQ(rt::TreeFiles(dir / "ours"), contents);
    }
}

struct RefusalCase {
    const char* name;
    std::function<std::string()> data;     // the file begins with
    std::function<std::string()> damaged;  // the cabinet after it, if any
    refhost::ErrorKind kind;
    uint64_t flag;     // the archive open's
    int exitCode;      // of "arcfilter list FILE"
    const char* says;  // in the host's message, and the command's
};

class NoReadableCabinet : public ::testing::TestWithParam<RefusalCase> {};

using K = refhost::ErrorKind;

TEST_P(NoReadableCabinet, FailsSayingWhy) {
    const RefusalCase& c = GetParam();
    rt::ScratchDir dir;
    const fs::path file = dir / "data.bin";
    const std::string data = c.data();
    const std::string damaged = c.damaged ? c.damaged() : "";
    rt::WriteFile(file, data + damaged);
    ASSERT_TRUE(rt::Have("cabextract")) << "cabextract is not installed";
    EXPECT_NE(rt::RunTool({"cabextract", "-l", "data.bin"}, dir.path()).exitCode, 0) << "cabextract reads nothing";
    // A damaged cabinet is named by where it lies.
    const std::string where = damaged.empty() ? "" : "at offset " + std::to_string(data.size()) + ", cannot be read: ";

    std::string error;
    const refhost::StreamPtr stream = refhost::OpenFileStream(file.string(), &error);
    ASSERT_TRUE(stream) << error;
    refhost::ReportScope reports(refhost::ContextOf(stream.get()).get());
    const HostCabinet cabinet(stream.get());
    EXPECT_NE(cabinet.status(), 0);
    EXPECT_EQ(cabinet.flags(), c.flag);
    const refhost::Diagnostic& last = reports.failure();
    EXPECT_EQ(last.kind, c.kind) << last.message;
    EXPECT_NE(last.message.find(where + c.says), std::string::npos) << last.message;

    const rt::RunResult run = Arcfilter({"list", "data.bin"}, dir.path());
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    const std::string commandSays = c.kind == K::kNotArchive ? "with no Cabinet inside" : where + c.says;
    EXPECT_NE(run.err.find(commandSays), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, NoReadableCabinet,
    ::testing::Values(RefusalCase{"filler_only", [] { return NoiseBytes(kMiB, 1); }, nullptr, K::kNotArchive,
                                  refhost::kFlagNotArchive, 4, "not a Cabinet archive"},
                      RefusalCase{"bare_signatures",
                                  [] {
                                      return NoiseBytes(kMiB, 2) + BareSignatures() + BareSignatures() +
                                             NoiseBytes(1000, 3);
                                  },
                                  nullptr, K::kNotArchive, refhost::kFlagNotArchive, 4, "not a Cabinet archive"},
                      RefusalCase{"no_folders", [] { return NoiseBytes(kMiB, 4) + BareSignatures(); },
                                  [] { return WithoutFolders(Cabinet(Method::kMszip, "", 10)); }, K::kDamaged,
                                  refhost::kFlagBadArchive, 5, "its headers are malformed"},
                      // Across the edge of two of the blocks the file is read in.
                      RefusalCase{"no_folders_across_a_block_edge", [] { return NoiseBytes(kMiB - 10, 5); },
                                  [] { return WithoutFolders(Cabinet(Method::kNone, "", 20)); }, K::kDamaged,
                                  refhost::kFlagBadArchive, 5, "its headers are malformed"},
                      RefusalCase{"headers_cut_short", [] { return NoiseBytes(4096, 6); },
                                  [] { return Cabinet(Method::kNone, "", 30).substr(0, 40); }, K::kDamaged,
                                  refhost::kFlagBadArchive, 5, "its headers end early (truncated)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

// A stream over a file stream that records each read: where it began and
// how many bytes it got. Not a stream of this host, so nothing is known of
// the file before the archive opens.
struct RecordingStream {
    HostIO io;
    HostIO* inner;
    std::vector<std::pair<uint64_t, uint32_t>> reads;

    explicit RecordingStream(HostIO* wrapped) : io(), inner(wrapped) {
        io.IOClose = [](HostIO*) { return int32_t{0}; };
        io.IORead = [](HostIO* s, void* buffer, uint32_t count, uint32_t* got) {
            RecordingStream* self = From(s);
            uint64_t at = 0;
            self->inner->IOTell64(self->inner, &at);
            const int32_t status = self->inner->IORead(self->inner, buffer, count, got);
            self->reads.emplace_back(at, *got);
            return status;
        };
        io.IOWrite = [](HostIO*, const void*, uint32_t, uint32_t*) { return refhost::kErrGeneric; };
        io.IOSeek = [](HostIO* s, uint16_t mode, int64_t offset) {
            return From(s)->inner->IOSeek(From(s)->inner, mode, offset);
        };
        io.IOTell = [](HostIO* s, uint32_t* position) { return From(s)->inner->IOTell(From(s)->inner, position); };
        io.IOGetInfo = [](HostIO* s, uint32_t id, void* buffer) {
            return From(s)->inner->IOGetInfo(From(s)->inner, id, buffer);
        };
        io.IOOpen = wrapped->IOOpen;
        io.IOSeek64 = [](HostIO* s, uint16_t mode, int64_t offset) {
            return From(s)->inner->IOSeek64(From(s)->inner, mode, offset);
        };
        io.IOTell64 = [](HostIO* s, uint64_t* position) { return From(s)->inner->IOTell64(From(s)->inner, position); };
    }
    static RecordingStream* From(HostIO* s) { return reinterpret_cast<RecordingStream*>(s); }
};

// The search reads the file once, front to back. At each cabinet it finds
// it reads the cabinet's headers and goes on from the cabinet's end, and
// the open reads the headers once more: at most 64 KiB each time.
TEST(EmbeddedCabinets, SearchReadsTheFileOnceInOrder) {
    rt::ScratchDir dir;
    const fs::path file = dir / "data.bin";
    const std::string first = Cabinet(Method::kNone, "one\\", 10), second = Cabinet(Method::kLzx, "two\\", 20);
    const std::string bytes = NoiseBytes(8 * kMiB + 5, 1) + first + NoiseBytes(3 * kMiB, 2) + second;
    rt::WriteFile(file, bytes);
    std::string error;
    const refhost::StreamPtr stream = refhost::OpenFileStream(file.string(), &error);
    ASSERT_TRUE(stream) << error;
    RecordingStream recorder(stream.get());
    const HostCabinet cabinet(&recorder.io);
    ASSERT_EQ(cabinet.status(), 0);

    constexpr uint64_t kCabinets = 2, kReadAhead = 65536;
    uint64_t total = 0, reached = 0, back = 0;
    std::string reads;
    for (const auto& [at, got] : recorder.reads) {
        reads += " " + std::to_string(at) + "+" + std::to_string(got);
        total += got;
        if (at < reached) ++back;
        reached = std::max<uint64_t>(reached, at + got);
    }
    // Up to the last cabinet, whose body the search skips as it skips the first's.
    EXPECT_GT(reached, bytes.size() - second.size()) << reads;
    // The first read is of the stream's first bytes: is it a cabinet?
    EXPECT_LE(back, 1 + 2 * kCabinets) << reads;
    EXPECT_LE(total, bytes.size() + 3 * kReadAhead * kCabinets) << reads;

    // Both cabinets, one after the other.
    refhost::StreamPtr entry;
    ASSERT_EQ(cabinet.Open(0, HOSTIO_ENTRY_MODE_EXTRACT, &entry), 0);
    int32_t status = 0;
    EXPECT_EQ(HostCabinet::ReadAll(entry.get(), &status), TextBytes(5000, 10));
    ASSERT_EQ(cabinet.Open(4, HOSTIO_ENTRY_MODE_EXTRACT, &entry), 0);
    EXPECT_EQ(HostCabinet::ReadAll(entry.get(), &status), NoiseBytes(70001, 21));
    EXPECT_EQ(cabinet.Open(6, HOSTIO_ENTRY_MODE_LIST, &entry), HOSTIO_NO_ENTRY);
}

}  // namespace
}  // namespace cabtest
