// Split sets: members found beside the archive by the names the headers
// record, in any case; the whole set listed and extracted as cabextract
// does, files that span members included; a missing or broken member fails
// exactly the entries that need it, and says which; a recorded name never
// leads out of the archive's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "cabinet_tools.h"
#include "command_under_test.h"
#include "filter_harness.h"
#include "refhost/cabinet/cabinet_backend.h"

namespace cabtest {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be. Only the messages are lowered, not the texts sought in them, so
// those must already be written in lower case.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Writes the folders out as one set whose headers record kRecordedNames; element i of the result
// is the bytes of member i, to be stored under kDiskNames[i].
std::vector<std::string> Written(const std::vector<CabFolder>& folders) {
    SetLayout layout;
    layout.names = kRecordedNames;
    return WriteCabinets(folders, layout);
}

// A set is kept as the function that builds it, not as its folders, so that BrokenMiddle can
// compare the pointer with &ChainedSet and pick the other set.
struct SetCase {
    const char* name;
    std::vector<CabFolder> (*folders)();
};

// The names become parts of gtest test names, so they must be unique and hold only letters, digits
// and underscores.
const SetCase kSets[] = {{"chained", &ChainedSet}, {"through", &ThroughSet}};

class SplitSets : public ::testing::TestWithParam<SetCase> {};

// Each member in turn is the one opened, and cabextract's listing and output from that same member
// are the reference. A missing cabextract fails the test instead of skipping it.
TEST_P(SplitSets, WholeSetFromAnyMemberAsCabextractHasIt) {
    ASSERT_TRUE(rt::Have("cabextract")) << "cabextract is not installed";
    const std::vector<CabFolder> folders = GetParam().folders();
    const std::vector<std::string> members = Written(folders);
    ASSERT_EQ(members.size(), 3u);
    rt::ScratchDir dir;
    const std::vector<fs::path> paths = WriteMembers(dir.path(), members);
    const std::map<std::string, std::string> contents = Contents(folders);

    for (size_t m = 0; m < paths.size(); ++m) {
        SCOPED_TRACE(paths[m].filename().string());
        const std::vector<rt::ToolEntry> listing = rt::CabextractListing(paths[m]);
        // Without this check cabextract could have read just part of the set, and a filter that
        // lost the same members would still match it.
        ASSERT_EQ(listing.size(), contents.size()) << "cabextract reads the whole set";
        rt::OpenedFile opened(paths[m]);
        ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
        // An open code of 0 does not show that the set is whole: the open also succeeds when a
        // member could not be loaded, and leaves a note. No note means all members joined.
        EXPECT_EQ(opened.failure().kind, refhost::ErrorKind::kNone) << opened.failure().message;
        refhost::ListEnd end{};
        const std::vector<refhost::Row> rows = opened.List(&end);
        EXPECT_EQ(end, refhost::ListEnd::kComplete);
        rt::ExpectSameListing(rows, listing);
        // A folder for each member opened, so that files left by an earlier round cannot stand in
        // for ones this round failed to write.
        const fs::path out = dir / ("cabextract_" + std::to_string(m));
        ASSERT_EQ(rt::RunTool({"cabextract", "-q", "-d", out.string(), paths[m].string()}).exitCode, 0);
        // The reference is itself checked against the bytes the set was made from before the
        // filter is compared with it.
        ASSERT_EQ(rt::TreeFiles(out), contents);
        rt::ExpectSameBytes(opened, rows, listing, out);
    }

    // The command starts from the middle member, so it has to find one member before it and one
    // after it.
    const rt::RunResult run =
        rt::RunTool({rt::Command(), "extract", paths[1].string(), "--all", "-d", (dir / "ours").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(rt::TreeFiles(dir / "ours"), contents);
}

// The middle member made unusable in each way; the set is opened from the
// first and from the last member.
struct BreakCase {
    const char* name;
    // Puts (or not) the middle member at `path`, from its good bytes or
    // the middle member of another set.
    std::function<void(const fs::path& path, const std::string& good, const std::string& other)> place;
    // Sought in the lowered message, so it must be in lower case. The same text is expected from
    // the filter's failed reads and from the command's error output.
    const char* said;  // in the message of every entry that needs it
    // False for data_damaged: its headers are good, so the member joins the set without a note and
    // the damage shows only when its data is read.
    bool noted;        // the open notes a member it could not load
};

// Flips one bit 1000 bytes before the end, so in a member of 60000 bytes the one at offset 59000
// changes. The length and the headers stay as they were, which leaves the checksum to catch it.
// The input must hold at least 1000 bytes, or the index wraps round.
std::string FlipInData(std::string bytes) {
    bytes[bytes.size() - 1000] = static_cast<char>(bytes[bytes.size() - 1000] ^ 0x20);
    return bytes;
}

// "missing" writes nothing and relies on the scratch folder being new. "header_cut" keeps 30
// bytes, fewer than the 36 of a cabinet's fixed header. "other_set" is a well-formed cabinet, so
// it can be refused only for not belonging to this set.
const BreakCase kBreaks[] = {
    {"missing", [](const fs::path&, const std::string&, const std::string&) {}, "disk2.cab', which is missing", true},
    {"header_cut",
     [](const fs::path& p, const std::string& good, const std::string&) { rt::WriteFile(p, good.substr(0, 30)); },
     "disk2.cab', which cannot be used", true},
    {"other_set", [](const fs::path& p, const std::string&, const std::string& other) { rt::WriteFile(p, other); },
     "disk2.cab', which cannot be used", true},
    {"a_folder", [](const fs::path& p, const std::string&, const std::string&) { fs::create_directories(p); },
     "disk2.cab', which cannot be used: it is not a regular file", true},
    {"data_damaged",
     [](const fs::path& p, const std::string& good, const std::string&) { rt::WriteFile(p, FlipInData(good)); },
     "member 'disk2.cab' fails its checksum", false},
};

class BrokenMiddle : public ::testing::TestWithParam<std::tuple<SetCase, BreakCase>> {};

// The first and last members are always good, so whatever fails does so because of the middle one.
// The entries cabextract still gets right are the ones the filter must get right too.
TEST_P(BrokenMiddle, OnlyTheEntriesThatNeedItFailAndSayWhy) {
    ASSERT_TRUE(rt::Have("cabextract")) << "cabextract is not installed";
    const auto& [set, broken] = GetParam();
    const std::vector<CabFolder> folders = set.folders();
    const std::vector<std::string> members = Written(folders);
    const std::map<std::string, std::string> contents = Contents(folders);
    rt::ScratchDir dir;
    // Always the set not under test: the middle member of the same set would be a good one, and
    // nothing would fail.
    const std::string other = Written(set.folders == &ChainedSet ? ThroughSet() : ChainedSet()).at(1);
    rt::WriteFile(dir / kDiskNames[0], members[0]);
    broken.place(dir / kDiskNames[1], members[1], other);
    rt::WriteFile(dir / kDiskNames[2], members[2]);

    // Index 1 is left out because that member is the broken one. From 0 the break is met going
    // forward through the set, from 2 going back.
    for (const size_t m : {size_t{0}, size_t{2}}) {
        const fs::path path = dir / kDiskNames[m];
        SCOPED_TRACE(path.filename().string());
        const std::vector<rt::ToolEntry> listing = rt::CabextractListing(path);
        rt::OpenedFile opened(path);
        ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
        // Taken before the listing and the extractions, whose own failures are read through the
        // same call.
        const refhost::Diagnostic note = opened.failure();
        if (broken.noted) {
            EXPECT_NE(Lower(note.message).find("member 'disk2.cab'"), std::string::npos) << note.message;
        } else {
            EXPECT_EQ(note.kind, refhost::ErrorKind::kNone) << note.message;
        }
        refhost::ListEnd end{};
        const std::vector<refhost::Row> rows = opened.List(&end);
        EXPECT_EQ(end, refhost::ListEnd::kComplete);
        rt::ExpectSameListing(rows, listing);

        // cabextract decides which entries can be had; each of the others
        // fails its read (the filter answers 9) and names the member.
        const fs::path toolOut = dir / ("cabextract_" + std::to_string(m));
        const rt::RunResult tool = rt::RunTool({"cabextract", "-q", "-d", toolOut.string(), path.string()});
        // If cabextract succeeded, the break would have harmed nothing and the comparison below
        // would prove nothing.
        EXPECT_NE(tool.exitCode, 0);
        std::map<std::string, std::string> whole;
        // cabextract may leave a file that is short or wrong, so a file counts as whole only when
        // its bytes equal the original contents.
        for (const auto& [name, bytes] : rt::TreeFiles(toolOut)) {
            if (contents.at(name) == bytes) whole[name] = bytes;
        }
        size_t failed = 0;
        // Rows and listing are walked with one index, so both must hold the entries in the same
        // order.
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(listing[i].path);
            std::string bytes;
            const uint16_t code = opened.Extract(rows[i].number, &bytes);
            // An entry in whole must read completely, and one with contents that is not in whole
            // must fail. An empty entry that cabextract did not write is judged neither way, as it
            // has no bytes for which it needs a member.
            if (whole.count(listing[i].path) != 0) {
                EXPECT_EQ(code, 0) << opened.failure().message;
                EXPECT_TRUE(bytes == contents.at(listing[i].path));
            } else if (!contents.at(listing[i].path).empty()) {
                ++failed;
                EXPECT_EQ(code, 9);
                EXPECT_EQ(opened.failure().kind, refhost::ErrorKind::kDamaged);
                EXPECT_NE(Lower(opened.failure().message).find(broken.said), std::string::npos)
                    << opened.failure().message;
            }
        }
        // Keeps the loop from passing when no entry reached the failing branch.
        EXPECT_GT(failed, 0u);

        const fs::path ours = dir / ("ours_" + std::to_string(m));
        const rt::RunResult run = rt::RunTool({rt::Command(), "extract", path.string(), "--all", "-d", ours.string()});
        EXPECT_EQ(run.exitCode, 5) << run.err;
        EXPECT_NE(Lower(run.err).find(broken.said), std::string::npos) << run.err;
        // Equality holds the command to both sides: each entry that can be had is written, and
        // nothing is left behind of those that failed.
        EXPECT_EQ(rt::TreeFiles(ours), whole);
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, SplitSets, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<SetCase>& param) { return std::string(param.param.name); });

// Two sets times five breaks give ten tests, named like chained_missing or through_other_set.
INSTANTIATE_TEST_SUITE_P(Sets, BrokenMiddle,
                         ::testing::Combine(::testing::ValuesIn(kSets), ::testing::ValuesIn(kBreaks)),
                         [](const ::testing::TestParamInfo<std::tuple<SetCase, BreakCase>>& param) {
                             // The first name is made a std::string because two char pointers
                             // cannot be added.
                             return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
                         });

// The second member of a two-member set is recorded under a name that
// leads elsewhere, or what the name finds is no plain file of the set.
TEST(MemberNames, NeverLeadOutOfTheArchivesFolder) {
    // Where a case plants a file, it holds the good second member, so a host that followed the
    // name would read the entry and fail the test. The fifo has no writer, so a plain blocking
    // open of it for reading would never return.
    const struct {
        const char* name;
        const char* recorded;
        // Makes what the recorded name would reach, from the member's bytes.
        std::function<void(const fs::path& set, const std::string& member)> plant;
        const char* said;
    } cases[] = {
        {"parent", "../outside.cab",
         [](const fs::path& set, const std::string& m) { rt::WriteFile(set / ".." / "outside.cab", m); },
         "not a plain file name"},
        {"subfolder", "sub/disk2.cab",
         [](const fs::path& set, const std::string& m) { rt::WriteFile(set / "sub" / "disk2.cab", m); },
         "not a plain file name"},
        {"dos_subfolder", "sub\\disk2.cab",
         [](const fs::path& set, const std::string& m) { rt::WriteFile(set / "sub\\disk2.cab", m); },
         "not a plain file name"},
        {"dot_dot", "..", [](const fs::path&, const std::string&) {}, "not a plain file name"},
        {"symlink", "disk2.cab",
         [](const fs::path& set, const std::string& m) {
             rt::WriteFile(set / ".." / "elsewhere.cab", m);
             // The link's target is resolved from the folder that holds the link, so it reaches
             // elsewhere.cab one level above the set.
             fs::create_symlink("../elsewhere.cab", set / "disk2.cab");
         },
         "symbolic link"},
        {"fifo", "disk2.cab",
         [](const fs::path& set, const std::string&) { ASSERT_EQ(::mkfifo((set / "disk2.cab").c_str(), 0600), 0); },
         "not a regular file"},
        {"itself", "disk1.cab", [](const fs::path&, const std::string&) {}, "already in the set"},
    };
    CabFolder folder;
    // alone.txt takes the folder's first 1000 bytes and spans.bin the 90000 after them, so the
    // break at 50000 falls inside spans.bin: the first entry needs one member, the second needs
    // both.
    folder.files = {{"alone.txt", rt::TextBytes(1000, 1)}, {"spans.bin", rt::NoiseBytes(90000, 2)}};
    folder.breaks = {50000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLayout layout;
        layout.names = {"disk1.cab", c.recorded};
        const std::vector<std::string> members = WriteCabinets({folder}, layout);
        ASSERT_EQ(members.size(), 2u);
        rt::ScratchDir dir;
        // The set lies one level down so that what ".." reaches is still inside the scratch
        // folder.
        const fs::path set = dir / "set";
        rt::WriteFile(set / "disk1.cab", members[0]);
        c.plant(set, members[1]);

        rt::OpenedFile opened(set / "disk1.cab");
        // A refused member does not fail the open; it is noted, and the entries of the first
        // member stay available.
        ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
        EXPECT_NE(opened.failure().message.find(c.said), std::string::npos) << opened.failure().message;
        refhost::ListEnd end{};
        const std::vector<refhost::Row> rows = opened.List(&end);
        ASSERT_EQ(rows.size(), 2u);
        std::string bytes;
        // Entry numbers given to Extract start at 1, so 1 is files[0].
        EXPECT_EQ(opened.Extract(1, &bytes), 0);
        EXPECT_EQ(bytes, folder.files[0].data);
        EXPECT_EQ(opened.Extract(2, &bytes), 9) << "the member was read from where it must not be";
        EXPECT_NE(opened.failure().message.find(c.said), std::string::npos) << opened.failure().message;
    }
}

// A member name recorded in a legacy code page (no UTF-8 flag) is found
// under its Latin-1 reading in UTF-8, in any case, as a copy from such
// media names it on disk.
TEST(MemberNames, ALatin1NameFindsItsUtf8File) {
    CabFolder folder;
    folder.files = {{"alone.txt", rt::TextBytes(1000, 1)}, {"spans.bin", rt::NoiseBytes(90000, 2)}};
    folder.breaks = {50000};
    SetLayout layout;
    // Each hex escape ends at the next character that is no hex digit, here "l" and "."; a letter
    // from a to f there would be taken into the escape.
    layout.names = {"disk1.cab", "t\xE9l\xE9.cab"};
    const std::vector<std::string> members = WriteCabinets({folder}, layout);
    ASSERT_EQ(members.size(), 2u);
    rt::ScratchDir dir;
    rt::WriteFile(dir / "disk1.cab", members[0]);
    // Byte E9 becomes C3 A9 in UTF-8. The capitals differ from the recorded name as well, so
    // finding this file takes both the conversion and the match in any case.
    rt::WriteFile(dir / "T\xC3\xA9l\xC3\xA9.CAB", members[1]);

    rt::OpenedFile opened(dir / "disk1.cab");
    ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
    EXPECT_EQ(opened.failure().kind, refhost::ErrorKind::kNone) << opened.failure().message;
    refhost::ListEnd end{};
    ASSERT_EQ(opened.List(&end).size(), 2u);
    std::string bytes;
    // Entry 2 spans both members, so reading it whole proves that the second was found and joined.
    EXPECT_EQ(opened.Extract(2, &bytes), 0) << opened.failure().message;
    EXPECT_TRUE(bytes == folder.files[1].data);
}

// Over a stream that is no file there is no folder to search: the open
// says so, and the cabinet's own entries still read.
TEST(MemberNames, AStreamThatIsNoFileLoadsNoMembers) {
    const std::vector<std::string> members = Written(ChainedSet());
    rt::ScratchDir dir;
    const std::vector<fs::path> paths = WriteMembers(dir.path(), members);
    std::string error;
    refhost::StreamPtr file = refhost::OpenFileStream(paths[0].string(), &error);
    ASSERT_TRUE(file) << error;
    // The range runs from offset 0 to the member's last byte, so the cabinet is complete and only
    // the tie to a file on disk is gone.
    RangeOpenParams range{file.get(), 0, members[0].size() - 1};
    HostIO* slot = nullptr;
    ASSERT_EQ(file->IOOpen(&slot, HOSTIO_TYPE_RANGE, &range, HOSTIO_OPEN_MODE), 0);
    // Declared after file and so destroyed before it, while the stream it reads from still exists.
    refhost::StreamPtr ranged(slot);

    // The scope must exist before the cabinet is built, since the note about the members is
    // reported during that open.
    refhost::ReportScope reports(refhost::ContextOf(ranged.get()).get());
    const HostCabinet cabinet(ranged.get());
    ASSERT_EQ(cabinet.status(), 0);
    const std::string note = reports.failure().message;
    EXPECT_NE(note.find("not a file"), std::string::npos) << note;
    refhost::StreamPtr entry;
    int32_t status = 0;
    // Open counts entries from 0, unlike the numbers Extract takes above.
    ASSERT_EQ(cabinet.Open(0, HOSTIO_ENTRY_MODE_EXTRACT, &entry), 0);
    EXPECT_EQ(HostCabinet::ReadAll(entry.get(), &status), Contents(ChainedSet()).at("a1.txt"));
    EXPECT_EQ(status, HOSTIO_END_OF_DATA);
    // This entry goes on into the next member. Opening it succeeds, and the lack shows only in the
    // status the read ends with, where a whole entry gives HOSTIO_END_OF_DATA.
    ASSERT_EQ(cabinet.Open(2, HOSTIO_ENTRY_MODE_EXTRACT, &entry), 0);
    HostCabinet::ReadAll(entry.get(), &status);
    EXPECT_EQ(status, refhost::kErrDamaged);
    EXPECT_EQ(cabinet.Open(3, HOSTIO_ENTRY_MODE_LIST, &entry), HOSTIO_NO_ENTRY) << "only the first member's entries";
}

}  // namespace
}  // namespace cabtest
