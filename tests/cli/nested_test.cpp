// Archives inside archives through the command: list --recursive enters
// every entry that is an archive the filter reads, through a new filter
// instance over the entry's bytes, level by level as 7zz and cabextract
// read them one level at a time; limits stop bombs and say so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_under_test.h"
#include "crafted_archives.h"
#include "scratch_mount.h"
#include "test_archives.h"
#include "tools.h"

namespace rt {
namespace {

struct JsonRow {
    std::string path;  // '/' between folders
    uint64_t size = 0;
    std::vector<std::string> container;
    size_t depth = 0;
};

std::vector<JsonRow> JsonRows(const std::string& out) {
    std::vector<JsonRow> rows;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const nlohmann::json line = nlohmann::json::parse(out.substr(start, end - start));
        JsonRow row;
        row.path = line.at("path").get<std::string>();
        for (char& c : row.path) c = c == '\\' ? '/' : c;
        row.size = line.at("size").is_null() ? 0 : line.at("size").get<uint64_t>();
        for (const auto& part : line.at("container")) {
            std::string p = part.get<std::string>();
            for (char& c : p) c = c == '\\' ? '/' : c;
            row.container.push_back(p);
        }
        row.depth = line.at("depth").get<size_t>();
        rows.push_back(row);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return rows;
}

// The rows of one container, in order, as (path, size).
std::vector<std::pair<std::string, uint64_t>> Level(const std::vector<JsonRow>& rows,
                                                    const std::vector<std::string>& container) {
    std::vector<std::pair<std::string, uint64_t>> level;
    for (const JsonRow& row : rows) {
        if (row.container == container) level.emplace_back(row.path, row.size);
    }
    return level;
}

std::vector<std::pair<std::string, uint64_t>> Files(const std::vector<ToolEntry>& listing) {
    std::vector<std::pair<std::string, uint64_t>> files;
    for (const ToolEntry& entry : listing) files.emplace_back(entry.path, entry.size);
    return files;
}

class Nested : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Have("7zz") && Have("gcab") && Have("cabextract")) << "7zz, gcab or cabextract is not installed";
        // readme.txt in a self-extracting 7z, in a Cabinet, in a 7z.
        WriteFile(dir_ / "l3" / "readme.txt", TextBytes(3000, 7));
        WriteFile(dir_ / "l3" / "notes" / "more.txt", TextBytes(500, 8));
        ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "../payload.7z", "readme.txt", "notes"}, dir_ / "l3").exitCode, 0);
        WriteFile(dir_ / "l2" / "setup.exe", rel::PeImage(dir_.path()) + ReadFile(dir_ / "payload.7z"));
        WriteFile(dir_ / "l2" / "license.txt", TextBytes(800, 9));
        ASSERT_EQ(RunTool({"gcab", "-c", "../disk1.cab", "setup.exe", "license.txt"}, dir_ / "l2").exitCode, 0);
        fs::create_directories(dir_ / "l1" / "tools");
        fs::copy_file(dir_ / "disk1.cab", dir_ / "l1" / "tools" / "disk1.cab");
        WriteFile(dir_ / "l1" / "after.txt", TextBytes(100, 10));
        ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "../outer.7z", "tools", "after.txt"}, dir_ / "l1").exitCode, 0);
    }
    RunResult Arcfilter(std::vector<std::string> args) {
        args.insert(args.begin(), Command());
        return RunTool(args, dir_.path());
    }
    ScratchDir dir_;
};

TEST_F(Nested, ListsEveryLevelAsTheToolsListEachOne) {
    const RunResult run = Arcfilter({"list", "--recursive", "--json", "outer.7z"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<JsonRow> rows = JsonRows(run.out);
    const std::vector<ToolEntry> outer = SevenZipListing(dir_ / "outer.7z");
    const std::vector<ToolEntry> cab = CabextractListing(dir_ / "disk1.cab");
    const std::vector<ToolEntry> payload = SevenZipListing(dir_ / "payload.7z");
    EXPECT_EQ(Level(rows, {}), Files(outer));
    EXPECT_EQ(Level(rows, {"tools/disk1.cab"}), Files(cab));
    EXPECT_EQ(Level(rows, {"tools/disk1.cab", "setup.exe"}), Files(payload));
    ASSERT_EQ(rows.size(), outer.size() + cab.size() + payload.size());
    for (const JsonRow& row : rows) EXPECT_EQ(row.depth, row.container.size());

    // Each inner archive's rows follow the row that holds it.
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        if (rows[i + 1].depth > rows[i].depth) {
            std::vector<std::string> holder = rows[i].container;
            holder.push_back(rows[i].path);
            EXPECT_EQ(rows[i + 1].container, holder) << "after " << rows[i].path;
        }
    }

    // The table shows the chain before the path.
    const RunResult table = Arcfilter({"list", "-r", "outer.7z"});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find("tools\\disk1.cab > setup.exe > readme.txt"), std::string::npos) << table.out;
    // Without --recursive, nothing changes.
    const RunResult flat = Arcfilter({"list", "--json", "outer.7z"});
    EXPECT_EQ(flat.out.find("container"), std::string::npos) << flat.out;
}

TEST_F(Nested, ManySmallInnerArchivesAndOnesBeyondMemoryListWhole) {
    constexpr int kInner = 30;
    for (int i = 0; i < kInner; ++i) {
        const fs::path src = dir_ / ("in" + std::to_string(i));
        for (int k = 0; k < 4; ++k) WriteFile(src / ("f" + std::to_string(k)), TextBytes(200 + k, i * 10 + k));
        ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "../many/i" + std::to_string(i) + ".7z", "."}, src).exitCode, 0);
    }
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-ms=on", "many.7z", "many"}, dir_.path()).exitCode, 0);
    // The same bytes whether an inner archive is held in memory or in a file.
    for (const char* memory : {"67108864", "100"}) {
        SCOPED_TRACE(memory);
        const RunResult run = Arcfilter({"list", "-r", "--json", "--inner-memory", memory, "many.7z"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<JsonRow> rows = JsonRows(run.out);
        EXPECT_EQ(rows.size(), size_t{1 + kInner + kInner * 4});
        for (int i = 0; i < kInner; ++i) {
            const std::string name = "many/i" + std::to_string(i) + ".7z";
            EXPECT_EQ(Level(rows, {name}), Files(SevenZipListing(dir_ / name))) << name;
        }
    }
}

struct LimitCase {
    const char* name;
    std::vector<std::string> options;
    size_t rows;         // listed before and around the limit
    const char* warned;  // in the warning
};

TEST_F(Nested, LimitsStopTheWalkWithAWarningAndTheirOwnExitCode) {
    const size_t outer = SevenZipListing(dir_ / "outer.7z").size();
    const size_t cab = CabextractListing(dir_ / "disk1.cab").size();
    const LimitCase cases[] = {
        {"depth", {"--max-depth", "1"}, outer + cab, "--max-depth"},
        {"bytes", {"--max-inner-bytes", "1000"}, outer, "--max-inner-bytes"},
        {"entries", {"--max-entries", "2"}, 2, "--max-entries"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"list", "-r", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("outer.7z");
        const RunResult run = Arcfilter(args);
        EXPECT_EQ(run.exitCode, 12) << run.err;
        EXPECT_EQ(JsonRows(run.out).size(), c.rows) << run.out;
        EXPECT_NE(run.err.find(c.warned), std::string::npos) << run.err;
    }
}

TEST_F(Nested, ADamagedInnerArchiveFailsAndTheOuterListingGoesOn) {
    // The Cabinet's data damaged: its own rows list, its inner archive does not
    // decode; the outer archive's later rows still come.
    std::string bytes = ReadFile(dir_ / "disk1.cab");
    bytes[bytes.size() - 200] = static_cast<char>(bytes[bytes.size() - 200] ^ 0x55);
    WriteFile(dir_ / "l1" / "tools" / "disk1.cab", bytes);
    fs::remove(dir_ / "outer.7z");
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "../outer.7z", "tools", "after.txt"}, dir_ / "l1").exitCode, 0);
    const RunResult run = Arcfilter({"list", "-r", "--json", "outer.7z"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_NE(run.err.find("outer.7z > tools\\disk1.cab"), std::string::npos) << run.err;
    const std::vector<JsonRow> rows = JsonRows(run.out);
    EXPECT_EQ(Level(rows, {}), Files(SevenZipListing(dir_ / "outer.7z")));
    EXPECT_EQ(Level(rows, {"tools/disk1.cab"}).size(), CabextractListing(dir_ / "disk1.cab").size());
}

TEST_F(Nested, ScanCountsAndPrintsWhatListFindsInside) {
    fs::create_directories(dir_ / "tree" / "sub");
    fs::copy_file(dir_ / "outer.7z", dir_ / "tree" / "outer.7z");
    fs::copy_file(dir_ / "disk1.cab", dir_ / "tree" / "sub" / "disk1.cab");
    const RunResult run = Arcfilter({"scan", "--recursive", "tree"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // outer.7z holds the Cabinet, which holds the program; the Cabinet
    // beside it holds the program too.
    const size_t outer = JsonRows(Arcfilter({"list", "-r", "--json", "tree/outer.7z"}).out).size();
    const size_t cab = JsonRows(Arcfilter({"list", "-r", "--json", "tree/sub/disk1.cab"}).out).size();
    EXPECT_NE(run.out.find("archives: 5\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("entries: " + std::to_string(outer + cab) + "\n"), std::string::npos) << run.out;

    // Its JSON lines are list's, with the file they came from.
    const RunResult json = Arcfilter({"scan", "-r", "--json", "--jobs", "4", "tree"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    std::string expected;
    for (const std::string& file : {Native("tree/outer.7z"), Native("tree/sub/disk1.cab")}) {
        const RunResult list = Arcfilter({"list", "-r", "--json", file});
        size_t start = 0;
        while (start < list.out.size()) {
            const size_t end = list.out.find('\n', start);
            nlohmann::ordered_json line = nlohmann::ordered_json::parse(list.out.substr(start, end - start));
            line["file"] = file;
            expected += line.dump() + "\n";
            start = end + 1;
        }
    }
    EXPECT_EQ(json.out, expected);
}

// Each inner archive's entries land below NAME.d beside it: the same bytes
// as extracting level by level with 7zz and cabextract.
TEST_F(Nested, ExtractRecursiveWritesEachLevelBelowItsArchive) {
    ASSERT_EQ(RunTool({"7zz", "x", "-bso0", "-ot1", "outer.7z"}, dir_.path()).exitCode, 0);
    ASSERT_EQ(RunTool({"cabextract", "-q", "-d", "t2", "t1/tools/disk1.cab"}, dir_.path()).exitCode, 0);
    ASSERT_EQ(RunTool({"7zz", "x", "-bso0", "-ot3", "t2/setup.exe"}, dir_.path()).exitCode, 0);
    std::map<std::string, std::string> expected = TreeFiles(dir_ / "t1");
    for (const auto& [name, bytes] : TreeFiles(dir_ / "t2")) expected["tools/disk1.cab.d/" + name] = bytes;
    for (const auto& [name, bytes] : TreeFiles(dir_ / "t3")) expected["tools/disk1.cab.d/setup.exe.d/" + name] = bytes;

    const RunResult run = Arcfilter({"extract", "-q", "outer.7z", "--all", "--recursive", "-d", "out"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(TreeFiles(dir_ / "out"), expected);

    // Again: every file is there, refused without --force at the top, so
    // nothing below it is touched; with --force every level is replaced.
    const RunResult again = Arcfilter({"extract", "-q", "outer.7z", "--all", "-r", "-d", "out"});
    EXPECT_EQ(again.exitCode, 11) << again.err;
    const RunResult forced = Arcfilter({"extract", "-q", "outer.7z", "--all", "-r", "--force", "-d", "out"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(TreeFiles(dir_ / "out"), expected);

    const RunResult deep = Arcfilter({"extract", "-q", "outer.7z", "--all", "-r", "--max-depth", "1", "-d", "o2"});
    EXPECT_EQ(deep.exitCode, 12) << deep.err;
    EXPECT_TRUE(fs::exists(dir_ / "o2" / "tools" / "disk1.cab.d" / "setup.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "o2" / "tools" / "disk1.cab.d" / "setup.exe.d"));
}

// The rules of extraction hold at every level: an inner archive's name that
// climbs or is absolute stays below its own folder, a link planted where
// NAME.d goes is not followed.
TEST_F(Nested, InnerArchivesKeepEveryRuleOfExtraction) {
    rel::WriteSevenZip(dir_ / "hostile.7z", {rel::File(u"../../escaped.txt", "out"), rel::File(u"/abs.txt", "abs")});
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "holder.7z", "hostile.7z"}, dir_.path()).exitCode, 0);
    const RunResult run = Arcfilter({"extract", "-q", "holder.7z", "--all", "-r", "-d", "out"});
    EXPECT_EQ(run.exitCode, 11) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "escaped.txt"));
    EXPECT_EQ(ReadFile(dir_ / "out" / "hostile.7z.d" / "abs.txt"), "abs");

    if (SkipPartWhereTheCommandCannot("a planted link")) return;
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directories(dir_ / "linked");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked" / "hostile.7z.d");
    const RunResult linked = Arcfilter({"extract", "-q", "holder.7z", "--all", "-r", "-d", "linked"});
    EXPECT_EQ(linked.exitCode, 11) << linked.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// Entries of many MiB of zeros, a few hundred bytes packed, and an inner
// archive after them. An entry whose first bytes cannot begin an archive
// stops being decoded there, and the next one is reached without decoding
// the rest: in folders of their own that costs nothing, so a decoding
// limit smaller than one entry still reaches the inner archive; in one
// solid folder the rest is decoded on the way, and the limit stops the
// walk, naming the entry, with its own exit code.
TEST_F(Nested, EntriesThatAreNoArchiveStopAtTheirFirstBytesAndALimitBoundsTheDecoding) {
    constexpr int kEntries = 4;
    constexpr uintmax_t kEntrySize = uintmax_t{48} << 20;
    for (int i = 0; i < kEntries; ++i) {
        WriteFile(dir_ / "bomb" / ("zeros" + std::to_string(i)), "");
        fs::resize_file(dir_ / "bomb" / ("zeros" + std::to_string(i)), kEntrySize);
    }
    fs::copy_file(dir_ / "payload.7z", dir_ / "bomb" / "zz.7z");
    const std::vector<std::pair<std::string, uint64_t>> inner = Files(SevenZipListing(dir_ / "payload.7z"));
    // The files in their names' order, each in a folder of its own; then in one folder.
    std::vector<std::string> files;
    for (int i = 0; i < kEntries; ++i) files.push_back("zeros" + std::to_string(i));
    files.push_back("zz.7z");
    std::vector<std::string> apart = {"7zz", "a", "-bso0", "-m0=bzip2", "-ms=off", "../apart.7z"};
    std::vector<std::string> solid = {"7zz", "a", "-bso0", "-m0=lzma2", "-mmt=1", "-ms=on", "../solid.7z"};
    apart.insert(apart.end(), files.begin(), files.end());
    solid.insert(solid.end(), files.begin(), files.end());
    ASSERT_EQ(RunTool(apart, dir_ / "bomb").exitCode, 0);
    ASSERT_EQ(RunTool(solid, dir_ / "bomb").exitCode, 0);
    ASSERT_EQ(SevenZipListing(dir_ / "solid.7z").back().path, "zz.7z") << "the inner archive comes last";

    const std::string limit = std::to_string(kEntrySize / 3);
    const RunResult cheap = Arcfilter({"list", "-r", "--json", "--max-decoded-bytes", limit, "apart.7z"});
    EXPECT_EQ(cheap.exitCode, 0) << cheap.err;
    EXPECT_EQ(cheap.err, "");
    EXPECT_EQ(Level(JsonRows(cheap.out), {"zz.7z"}), inner);

    // The same solid folder behind the ARM64 filter, which this host's own
    // folder decoder reads: what it decodes to reach an entry counts as it
    // goes, so the limit stops it at the same entry.
    std::vector<std::string> filtered = {"7zz",       "a",      "-bso0",  "-mf=ARM64",
                                         "-m0=lzma2", "-mmt=1", "-ms=on", "../filtered.7z"};
    filtered.insert(filtered.end(), files.begin(), files.end());
    ASSERT_EQ(RunTool(filtered, dir_ / "bomb").exitCode, 0);
    for (const std::string archive : {"solid.7z", "filtered.7z"}) {
        SCOPED_TRACE(archive);
        const RunResult capped = Arcfilter({"list", "-r", "--json", "--max-decoded-bytes", limit, archive});
        EXPECT_EQ(capped.exitCode, 12) << capped.err;
        EXPECT_NE(capped.err.find(archive + " > zeros1: not read: the walk decoded the " + limit +
                                  " bytes it may (--max-decoded-bytes)"),
                  std::string::npos)
            << capped.err;
        const std::vector<JsonRow> rows = JsonRows(capped.out);
        EXPECT_EQ(Level(rows, {}).size(), files.size()) << "the rows still list";
        EXPECT_TRUE(Level(rows, {"zz.7z"}).empty()) << "nothing is entered past the limit";
    }
    // Within the default limit the solid folder is decoded on the way.
    const RunResult whole = Arcfilter({"list", "-r", "--json", "solid.7z"});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_EQ(Level(JsonRows(whole.out), {"zz.7z"}), inner);

    // A Cabinet's one folder is decoded once on the way: its decoder would
    // start the folder again after an entry left part way, each entry
    // costing all those before it.
    std::vector<std::string> cab = {"gcab", "-c", "-z", "../one.cab"};
    for (int i = 0; i < kEntries; ++i) fs::resize_file(dir_ / "bomb" / files[i], kEntrySize / 6);
    cab.insert(cab.end(), files.begin(), files.end());
    ASSERT_EQ(RunTool(cab, dir_ / "bomb").exitCode, 0);
    const std::string folder = std::to_string(kEntries * kEntrySize / 6 + (uintmax_t{1} << 20));
    const RunResult once = Arcfilter({"list", "-r", "--json", "--max-decoded-bytes", folder, "one.cab"});
    EXPECT_EQ(once.exitCode, 0) << once.err;
    EXPECT_EQ(Level(JsonRows(once.out), {"zz.7z"}), inner);
}

// A solid folder of many stretches: without a filter the stretches before
// an entry are skipped undecoded, so a limit smaller than one entry still
// reaches the inner archive last in the folder; under a branch filter
// every byte before it is decoded and filtered on the way, and counts.
TEST_F(Nested, AFilteredFolderCountsWhatItDecodesToReachAnEntry) {
    constexpr int kEntries = 3;
    constexpr uintmax_t kEntrySize = uintmax_t{4} << 20;
    std::vector<std::string> files;
    for (int i = 0; i < kEntries; ++i) {
        files.push_back("zeros" + std::to_string(i));
        WriteFile(dir_ / "bomb" / files.back(), "");
        fs::resize_file(dir_ / "bomb" / files.back(), kEntrySize);
    }
    fs::copy_file(dir_ / "payload.7z", dir_ / "bomb" / "zz.7z");
    files.push_back("zz.7z");
    const std::vector<std::pair<std::string, uint64_t>> inner = Files(SevenZipListing(dir_ / "payload.7z"));
    const std::string limit = std::to_string(kEntrySize / 2);
    const struct {
        const char* name;
        const char* filter;
        bool reached;
    } cases[] = {{"plain.7z", "-mf=off", true}, {"arm64.7z", "-mf=ARM64", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> make = {"7zz",   "a",      "-bso0",  "-mx1",
                                         "-mmt4", "-ms=on", c.filter, std::string("../") + c.name};
        make.insert(make.end(), files.begin(), files.end());
        ASSERT_EQ(RunTool(make, dir_ / "bomb").exitCode, 0);
        ASSERT_EQ(SevenZipListing(dir_ / c.name).back().path, "zz.7z") << "the inner archive comes last";
        const RunResult run = Arcfilter({"list", "-r", "--json", "--max-decoded-bytes", limit, c.name});
        EXPECT_EQ(run.exitCode, c.reached ? 0 : 12) << run.err;
        EXPECT_EQ(Level(JsonRows(run.out), {"zz.7z"}), c.reached ? inner : decltype(inner){});
        // Within the default limit both reach it.
        const RunResult whole = Arcfilter({"list", "-r", "--json", c.name});
        EXPECT_EQ(whole.exitCode, 0) << whole.err;
        EXPECT_EQ(Level(JsonRows(whole.out), {"zz.7z"}), inner);
    }
}

// Programs without a payload are held only to be looked at: they do not
// count against --max-inner-bytes, in a listing as in an extraction; a
// program with a payload does.
TEST_F(Nested, OnlyEntriesThatAreArchivesCountAgainstTheBytesHeld) {
    const std::string program = rel::PeImage(dir_.path());
    for (int i = 0; i < 3; ++i) WriteFile(dir_ / "progs" / ("tool" + std::to_string(i) + ".exe"), program);
    fs::copy_file(dir_ / "l2" / "setup.exe", dir_ / "progs" / "zsetup.exe");
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "../progs.7z", "."}, dir_ / "progs").exitCode, 0);
    const uint64_t setup = fs::file_size(dir_ / "l2" / "setup.exe");
    const uint64_t room = std::max<uint64_t>(setup, program.size()) + 100;
    ASSERT_LT(room, 3 * program.size() + setup) << "the programs together would pass it";
    fs::create_directories(dir_ / "tree");
    fs::copy_file(dir_ / "progs.7z", dir_ / "tree" / "progs.7z");
    for (const auto& [command, target] : {std::pair{"list", "progs.7z"}, std::pair{"scan", "tree"}}) {
        SCOPED_TRACE(command);
        const RunResult run = Arcfilter({command, "-r", "--max-inner-bytes", std::to_string(room), target});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.find("--max-inner-bytes"), std::string::npos) << run.err;
    }
    const RunResult table = Arcfilter({"list", "-r", "--max-inner-bytes", std::to_string(room), "progs.7z"});
    EXPECT_NE(table.out.find("zsetup.exe > readme.txt"), std::string::npos) << table.out;
    // The program with a payload counts: with less room it is not entered.
    const RunResult small = Arcfilter({"list", "-r", "--max-inner-bytes", std::to_string(setup - 1), "progs.7z"});
    EXPECT_EQ(small.exitCode, 12) << small.err;
    EXPECT_NE(small.err.find("progs.7z > zsetup.exe: not entered"), std::string::npos) << small.err;
}

// The first volume of a split set stored alone in an archive is named as
// such, with its own exit code, and the walk goes on past it.
TEST_F(Nested, AFirstVolumeWithoutItsSetInsideAnArchiveIsNamedAsSuch) {
    WriteFile(dir_ / "vol" / "big.bin", NoiseBytes(50000, 3));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-v20k", "../v.7z", "big.bin"}, dir_ / "vol").exitCode, 0);
    ASSERT_TRUE(fs::exists(dir_ / "v.7z.003"));
    // The first volume alone, and with its later volumes as entries beside it.
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "o.7z", "v.7z.001", "payload.7z"}, dir_.path()).exitCode, 0);
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "all.7z", "v.7z.001", "v.7z.002", "v.7z.003", "payload.7z"}, dir_.path())
                  .exitCode,
              0);
    for (const std::string holder : {"o.7z", "all.7z"}) {
        for (const std::string command : {"list", "extract"}) {
            SCOPED_TRACE(holder + " " + command);
            std::vector<std::string> args = {command, "-r", holder};
            if (command == "extract") args.insert(args.end(), {"--all", "-q", "-d", "out-" + holder});
            const RunResult run = Arcfilter(args);
            EXPECT_EQ(run.exitCode, 3) << run.err;
            EXPECT_NE(run.err.find(holder + " > v.7z.001: cannot open: the first volume of a split set (20480 of "
                                            "the set's "),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
        }
        EXPECT_NE(Arcfilter({"list", "-r", holder}).out.find("payload.7z > readme.txt"), std::string::npos)
            << "the walk goes on";
        EXPECT_TRUE(fs::exists(dir_ / ("out-" + holder) / "payload.7z.d" / "readme.txt"));
    }
}

// An inner archive's bytes go to a temporary file past --inner-memory, in
// TMPDIR: one that is full or read-only fails the entry with the system's
// reason and that failure's exit code, and the walk goes on.
TEST_F(Nested, ATemporaryFolderThatIsFullOrReadOnlyGivesTheSystemsReason) {
    ASSERT_EQ(::geteuid(), 0u) << "this test mounts small tmpfs file systems, which needs root";
    WriteFile(dir_ / "big" / "noise.bin", NoiseBytes(3 << 20, 5));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-m0=Copy", "../big.7z", "noise.bin"}, dir_ / "big").exitCode, 0);
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-m0=Copy", "holder.7z", "big.7z", "payload.7z"}, dir_.path()).exitCode, 0);
    struct Case {
        const char* name;
        bool readOnly;
        int exitCode;
        const char* reason;
    };
    for (const Case c :
         {Case{"full", false, 8, "No space left on device"}, Case{"read-only", true, 9, "Read-only file system"}}) {
        SCOPED_TRACE(c.name);
        if (SkipPartWhereTheCommandCannot(c.name)) continue;
        ScratchMount tmp(dir_ / c.name, "size=1m");
        ASSERT_TRUE(tmp.mounted()) << "cannot mount a tmpfs: " << tmp.error();
        if (c.readOnly) {
            ASSERT_TRUE(tmp.ReadOnly()) << std::strerror(errno);
        }
        const RunResult run = RunTool({"env", "TMPDIR=" + (dir_ / c.name).string(), Command(), "list", "-r",
                                       "--inner-memory", "1000", "holder.7z"},
                                      dir_.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find("holder.7z: cannot read entry 'big.7z': cannot write the temporary file: " +
                               std::string(c.reason)),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.out.find("payload.7z > readme.txt"), std::string::npos) << "the walk goes on";
    }
}

// What standard error says, one message a line, without the command's name.
std::vector<std::string> Messages(const std::string& err) {
    std::vector<std::string> messages;
    for (size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = err.substr(start, end - start);
        for (const char* prefix : {"arcfilter: warning: ", "arcfilter: "}) {
            if (line.rfind(prefix, 0) == 0) {
                line.erase(0, std::strlen(prefix));
                break;
            }
        }
        messages.push_back(line);
    }
    return messages;
}

// scan --json: an inner archive that fails, and a limit hit, each has its
// line, with where it is: a JSON reader sees what standard error names.
TEST_F(Nested, ScanJsonHasALineForEachInnerFailureAndLimitHit) {
    std::string damaged = ReadFile(dir_ / "disk1.cab");
    damaged[damaged.size() - 200] = static_cast<char>(damaged[damaged.size() - 200] ^ 0x55);
    WriteFile(dir_ / "d1" / "tools" / "disk1.cab", damaged);
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "../bad/damaged.7z", "tools"}, dir_ / "d1").exitCode, 0);
    fs::create_directories(dir_ / "tree");
    fs::copy_file(dir_ / "outer.7z", dir_ / "tree" / "outer.7z");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string folder;
        std::string file;
        int exitCode;
        std::vector<std::vector<std::string>> chains;  // of each failure line, in order
    };
    const Case cases[] = {
        // Both entries lie in the damaged folder.
        {"damaged",
         {},
         "bad",
         "bad/damaged.7z",
         5,
         {{"tools\\disk1.cab", "setup.exe"}, {"tools\\disk1.cab", "license.txt"}}},
        {"depth", {"--max-depth", "1"}, "tree", "tree/outer.7z", 12, {{"tools\\disk1.cab", "setup.exe"}}},
        {"entries", {"--max-entries", "4"}, "tree", "tree/outer.7z", 12, {{"tools\\disk1.cab", "setup.exe"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"scan", "-r", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.folder);
        const RunResult run = Arcfilter(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        std::vector<nlohmann::ordered_json> failures;
        for (size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
            nlohmann::ordered_json line = nlohmann::ordered_json::parse(run.out.substr(start, end - start));
            if (line.contains("error")) failures.push_back(line);
        }
        ASSERT_EQ(failures.size(), c.chains.size()) << run.out;
        std::vector<std::string> errors;
        for (size_t i = 0; i < failures.size(); ++i) {
            const nlohmann::ordered_json& line = failures[i];
            std::vector<std::string> keys;
            for (const auto& item : line.items()) keys.push_back(item.key());
            // As a file's failure line begins, then where inside it.
            EXPECT_EQ(keys, (std::vector<std::string>{"file", "error", "exit", "container", "depth"}));
            EXPECT_EQ(line["file"], Native(c.file));
            EXPECT_EQ(line["exit"], c.exitCode);
            EXPECT_EQ(line["container"].get<std::vector<std::string>>(), c.chains[i]);
            EXPECT_EQ(line["depth"], c.chains[i].size());
            errors.push_back(line["error"].get<std::string>());
        }
        EXPECT_EQ(Messages(run.err), errors);
    }
}

// Every limit is warned of once, where the walk stopped, and names the
// chain the same way whichever command hit it.
TEST_F(Nested, ALimitIsWarnedOfOnceAndNamedAlikeByEveryCommand) {
    fs::create_directories(dir_ / "tree");
    fs::copy_file(dir_ / "outer.7z", dir_ / "tree" / "outer.7z");
    for (const std::vector<std::string>& limit :
         {std::vector<std::string>{"--max-entries", "5"}, std::vector<std::string>{"--max-entries", "2"},
          std::vector<std::string>{"--max-depth", "1"}, std::vector<std::string>{"--max-inner-bytes", "1000"}}) {
        SCOPED_TRACE(limit[0] + " " + limit[1]);
        const std::string outer = Native("tree/outer.7z");
        std::vector<std::string> list = {"list", "-r", outer};
        std::vector<std::string> scan = {"scan", "-r", "tree"};
        std::vector<std::string> extract = {"extract", "-q", "-r", outer, "--all", "-d", "out" + limit[0] + limit[1]};
        for (std::vector<std::string>* args : {&list, &scan, &extract})
            args->insert(args->end(), limit.begin(), limit.end());
        const RunResult listed = Arcfilter(list);
        EXPECT_EQ(listed.exitCode, 12) << listed.err;
        const std::vector<std::string> warned = Messages(listed.err);
        ASSERT_EQ(warned.size(), 1u) << listed.err;
        EXPECT_EQ(warned.front().rfind(outer, 0), 0u) << listed.err;
        for (const std::vector<std::string>* args : {&scan, &extract}) {
            const RunResult run = Arcfilter(*args);
            EXPECT_EQ(run.exitCode, 12) << (*args)[0] << ": " << run.err;
            EXPECT_EQ(Messages(run.err), warned) << (*args)[0];
        }
    }
}
}  // namespace
}  // namespace rt
