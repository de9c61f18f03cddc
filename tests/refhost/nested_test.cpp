// Archives inside archives through the command: list --recursive enters
// every entry that is an archive the filter reads, through a new filter
// instance over the entry's bytes, level by level as 7zz and cabextract
// read them one level at a time; limits stop bombs and say so.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crafted_archives.h"
#include "test_archives.h"
#include "tools.h"

namespace rt {
namespace {

std::string Command() { return (BinDir() / "arcfilter").string(); }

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
    for (const char* file : {"tree/outer.7z", "tree/sub/disk1.cab"}) {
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

    fs::create_directories(dir_ / "elsewhere");
    fs::create_directories(dir_ / "linked");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked" / "hostile.7z.d");
    const RunResult linked = Arcfilter({"extract", "-q", "holder.7z", "--all", "-r", "-d", "linked"});
    EXPECT_EQ(linked.exitCode, 11) << linked.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace rt
