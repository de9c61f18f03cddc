// The arcfilter command as a user runs it: output formats, extraction
// into a folder and its safety rules, permissions, signals, exit codes and
// messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cab_writer.h"
#include "command_under_test.h"
#include "crafted_archives.h"
#include "scoped_umask.h"
#include "tools.h"

extern char** environ;

namespace rt {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
        WriteFile(dir_ / "src" / "a.txt", TextBytes(70000, 1));
        WriteFile(dir_ / "src" / "sub" / "b,\"quoted\".bin", NoiseBytes(40000, 2));
        WriteFile(dir_ / "src" / "empty", "");
        fs::create_directories(dir_ / "src" / "nothing");
        ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "t.7z", "src"}, dir_.path()).exitCode, 0);
    }
    RunResult Arcfilter(std::vector<std::string> args) {
        args.insert(args.begin(), Command());
        return RunTool(args, dir_.path());
    }
    // The fixture's "b,\"quoted\".bin" is a name Windows allows no file to
    // have: a Windows command refuses that entry (exit 11), naming why, and
    // writes the rest. `run` extracted the whole archive.
    static void ExpectTheWholeArchive(const RunResult& run) {
        if (!CommandIsWindowsProgram()) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            return;
        }
        EXPECT_EQ(run.exitCode, 11) << run.err;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find("b,\"quoted\".bin': Windows allows no such file name"), std::string::npos) << run.err;
    }
    // What 7zz extracted into `ref`, less the file a Windows command refuses.
    static std::map<std::string, std::string> ExpectedTree(const fs::path& ref) {
        std::map<std::string, std::string> tree = TreeFiles(ref);
        if (CommandIsWindowsProgram()) {
            EXPECT_EQ(tree.erase("src/sub/b,\"quoted\".bin"), 1u);
        }
        return tree;
    }
    // The entry number of `path`, as 7zz orders the archive.
    std::string NumberOf(const std::string& path) {
        const std::vector<ToolEntry> listing = SevenZipListing(dir_ / "t.7z");
        for (size_t i = 0; i < listing.size(); ++i) {
            if (listing[i].path == path) return std::to_string(i + 1);
        }
        ADD_FAILURE() << path << " is not in the archive";
        return "0";
    }
    ScratchDir dir_;
};

TEST_F(CommandTest, JsonHasExactlyTheFiveKeysPerEntry) {
    const RunResult run = Arcfilter({"list", "--json", "t.7z"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<ToolEntry> listing = SevenZipListing(dir_ / "t.7z");
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), listing.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const nlohmann::json row = nlohmann::json::parse(lines[i]);
        std::set<std::string> keys;
        for (const auto& item : row.items()) keys.insert(item.key());
        EXPECT_EQ(keys, (std::set<std::string>{"archive", "number", "path", "size", "modified"}));
        EXPECT_EQ(row["archive"], "t.7z");
        EXPECT_EQ(row["number"], i + 1);
        std::string sent = listing[i].path;
        for (char& c : sent) c = c == '/' ? '\\' : c;
        EXPECT_EQ(row["path"], sent);
        EXPECT_EQ(row["size"], listing[i].size);
        ASSERT_TRUE(row["modified"].is_string());
        EXPECT_EQ(row["modified"], *ExpectedStamp(listing[i].modified));
    }
}

TEST_F(CommandTest, CsvQuotesFieldsAndTableShowsEveryEntry) {
    const RunResult csv = Arcfilter({"list", "--csv", "t.7z"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    const std::vector<std::string> lines = Lines(csv.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "archive,number,path,size,modified");
    EXPECT_NE(csv.out.find(",\"src\\sub\\b,\"\"quoted\"\".bin\",40000,"), std::string::npos) << csv.out;

    const RunResult table = Arcfilter({"list", "t.7z"});
    ASSERT_EQ(table.exitCode, 0);
    EXPECT_EQ(Lines(table.out).size(), SevenZipListing(dir_ / "t.7z").size() + 1);
    EXPECT_NE(table.out.find("70000  src\\a.txt"), std::string::npos) << table.out;
}

TEST_F(CommandTest, ExtractAllMatches7zzAndRefusesToOverwrite) {
    ASSERT_EQ(RunTool({"7zz", "x", "-bso0", "-oref", "t.7z"}, dir_.path()).exitCode, 0);
    RunResult run = Arcfilter({"extract", "t.7z", "--all", "-d", "out"});
    ExpectTheWholeArchive(run);
    EXPECT_EQ(TreeFiles(dir_ / "out"), ExpectedTree(dir_ / "ref"));
    EXPECT_TRUE(fs::is_directory(dir_ / "out" / "src" / "nothing"));
    // No progress bar when standard error is not a terminal: nothing but
    // the Windows command's one refusal.
    if (!CommandIsWindowsProgram()) {
        EXPECT_TRUE(run.err.empty()) << "no progress bar when standard error is not a terminal: " << run.err;
    }

    WriteFile(dir_ / "out" / "src" / "a.txt", "mine");
    run = Arcfilter({"extract", "t.7z", "--all", "-d", "out"});
    EXPECT_EQ(run.exitCode, 11);
    EXPECT_NE(run.err.find("--force"), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ / "out" / "src" / "a.txt"), "mine");
    run = Arcfilter({"extract", "t.7z", "--all", "-d", "out", "--force"});
    ExpectTheWholeArchive(run);
    EXPECT_EQ(TreeFiles(dir_ / "out"), ExpectedTree(dir_ / "ref"));
}

TEST_F(CommandTest, ExtractOneToFileOrStandardOutput) {
    const std::string expected = TextBytes(70000, 1);
    const std::string number = NumberOf("src/a.txt");
    RunResult run = Arcfilter({"extract", "t.7z", number, "-o", "one.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(dir_ / "one.txt"), expected);
    EXPECT_EQ(Arcfilter({"extract", "t.7z", number, "-o", "one.txt"}).exitCode, 11);
    EXPECT_EQ(Arcfilter({"extract", "t.7z", NumberOf("src/nothing"), "-o", "folder"}).exitCode, 1);

    run = RunTool({Command(), "extract", "t.7z", number, "--stdout"}, dir_.path(), dir_ / "piped");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(dir_ / "piped"), expected);
}

TEST_F(CommandTest, DiskFullIsReportedAndLeavesNothing) {
    ASSERT_TRUE(fs::exists("/dev/full")) << "no /dev/full";
    const RunResult run =
        RunTool({Command(), "extract", "t.7z", NumberOf("src/a.txt"), "--stdout"}, dir_.path(), fs::path("/dev/full"));
    EXPECT_EQ(run.exitCode, 8) << run.err;
    EXPECT_NE(run.err.find("No space"), std::string::npos) << run.err;
}

TEST_F(CommandTest, ListingThatCannotBeWrittenSaysSo) {
    ASSERT_TRUE(fs::exists("/dev/full")) << "no /dev/full";
    // t.7z lists in less than one block of output, so the failure comes at
    // the final flush, which must not pass unnoticed.
    for (const std::string format : {"table", "--json", "--csv"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = {Command(), "list", "t.7z"};
        if (format != "table") args.push_back(format);
        const RunResult run = RunTool(args, dir_.path(), fs::path("/dev/full"));
        EXPECT_EQ(run.exitCode, 8) << run.err;
        EXPECT_NE(run.err.find("cannot write to standard output: No space"), std::string::npos) << run.err;
    }
}

TEST_F(CommandTest, ExitCodesNameTheFailure) {
    WriteFile(dir_ / "plain.txt", "just text");
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    } cases[] = {
        {{"list", "missing.7z"}, 3, "No such file"},
        {{"list", "plain.txt"}, 4, "unknown data"},
        {{"list", "--file-id", "1820", "t.7z"}, 4, "not a Cabinet"},
        {{"extract", "t.7z", "99", "-o", "x"}, 3, "no entry 99"},
        {{"extract", "t.7z"}, 2, "name entry numbers or --all"},
        {{"extract", "t.7z", "1", "2", "-o", "x"}, 2, "exactly one"},
        {{"list"}, 2, "list needs files (archive files): see arcfilter list --help"},
        {{"extract"}, 2, "extract needs file (archive file)"},
        {{"extract", "t.7z", "1", "-o", ""}, 2, "--output: needs a file name, not an empty one"},
        // The limits bound --recursive, and say so without it.
        {{"list", "--max-depth", "3", "t.7z"}, 2, "--max-depth requires --recursive"},
        {{"extract", "t.7z", "--all", "--max-entries", "5"}, 2, "--max-entries requires --recursive"},
        {{"scan", ".", "--max-inner-bytes", "5"}, 2, "--max-inner-bytes requires --recursive"},
        {{"scan", ".", "--inner-memory", "5"}, 2, "--inner-memory requires --recursive"},
        {{"scan", "t.7z"}, 2, "t.7z: scan takes a folder, and this is not one (list FILE lists one archive"},
        {{"frob", "t.7z"}, 2, "unknown subcommand 'frob'"},
        {{"--frobnicate", "info"}, 2, "unknown option '--frobnicate'"},
        {{}, 2, "a subcommand is required"},
        {{"--filter-library", "/nonexistent/libarcfilter.so", "info"}, 10, "cannot load"},
        {{"--memory", "12x", "info"}, 2, "--memory: a size is a whole number of bytes, or one with K, M or G after it"},
        {{"--memory", "M", "info"}, 2, "a size is a whole number of bytes"},
        {{"--memory", "-5", "info"}, 2, "a size is a whole number of bytes"},
        {{"--memory", "1.5G", "info"}, 2, "a size is a whole number of bytes"},
        {{"--memory", "0", "info"}, 2, "--memory: the size must be more than 0"},
        {{"--memory", "99999999999999999999", "info"}, 2, "larger than this machine can count"},
        {{"--memory", "17179869184G", "info"}, 2, "larger than this machine can count"},
    };
    for (const auto& c : cases) {
        std::string args;
        for (const std::string& arg : c.args) args += arg + " ";
        SCOPED_TRACE(args);
        const RunResult run = Arcfilter(c.args);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

// The parser sets up only the subcommand a command line names; help, the
// parser's messages and a second subcommand's name among the words are
// still those of the whole command line.
TEST_F(CommandTest, HelpAndMessagesAreThoseOfTheWholeCommandLine) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::vector<const char*> out;  // each in standard output
        const char* err;               // in standard error ("" for none)
    } cases[] = {
        {{"--help"}, 0, {"Subcommands:", "\n  list ", "\n  extract ", "\n  info ", "\n  scan "}, ""},
        {{"--help", "list"}, 0, {"list [OPTIONS] files...", "--csv"}, ""},
        {{"list", "--help"}, 0, {"list [OPTIONS] files...", "--csv", "--file-id", "--max-depth", "--inner-memory"}, ""},
        {{"extract", "-h"},
         0,
         {"extract [OPTIONS] file [numbers...]", "--stdout Excludes: --all --output --directory", "-j,--jobs",
          "--max-entries"},
         ""},
        {{"scan", "--help"}, 0, {"scan [OPTIONS] [folder]", "--files-from", "-v,--verbose", "--max-inner-bytes"}, ""},
        {{"info", "--help"}, 0, {"info [OPTIONS]"}, ""},
        {{"list", "--csv", "--json", "t.7z"}, 2, {}, "--json excludes --csv"},
        {{"list", "--frob", "t.7z"}, 2, {}, "The following argument was not expected: --frob"},
        // Of several options that exclude each other, the message names
        // the same two as ever.
        {{"extract", "t.7z", "--all", "-o", "x", "--stdout"}, 2, {}, "--all excludes --output"},
        {{"extract", "t.7z", "1", "-d", "y", "--stdout", "-o", "x"}, 2, {}, "--output excludes --stdout"},
        {{"info", "list"}, 2, {}, "The following argument was not expected: list"},
        {{"--version", "list"}, 2, {}, "list needs files"},
        {{"list", "t.7z", "--file-id", "5"}, 2, {}, "--file-id: 5 not in {1820,1826,1827}"},
        // Words that name a second subcommand are files here.
        {{"list", "t.7z", "extract"}, 3, {"a.txt"}, "extract: cannot open"},
        {{"list", "list"}, 3, {}, "list: cannot open"},
    };
    for (const auto& c : cases) {
        std::string args;
        for (const std::string& arg : c.args) args += arg + " ";
        SCOPED_TRACE(args);
        const RunResult run = Arcfilter(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        for (const char* text : c.out) EXPECT_NE(run.out.find(text), std::string::npos) << text << " in\n" << run.out;
        if (*c.err == '\0') {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
    }
    // A second subcommand's name as an option's value.
    const RunResult run = Arcfilter({"extract", "t.7z", NumberOf("src/a.txt"), "-o", "info"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(dir_ / "info"), TextBytes(70000, 1));
}

// The memory budget of decoding takes a number of bytes with or without a
// unit; the entry's bytes are the same under any budget.
TEST_F(CommandTest, MemoryBudgetTakesSizesWithUnits) {
    for (const char* word : {"1", "65536", "64K", "64k", "1M", "512MiB", "2G", "3gib"}) {
        SCOPED_TRACE(word);
        const RunResult run = Arcfilter({"--memory", word, "extract", "t.7z", NumberOf("src/a.txt"), "--stdout"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(run.out == TextBytes(70000, 1)) << run.out.size() << " bytes";
    }
}

TEST_F(CommandTest, EntryNumbersAreWholeNumbersFromOne) {
    const struct {
        const char* word;
        const char* says;
    } cases[] = {
        {"abc", "entry numbers are whole numbers from 1 (not 'abc')"},
        {"0", "entry numbers are whole numbers from 1 (not '0')"},
        {"000", "entry numbers are whole numbers from 1 (not '000')"},
        {"-1", "entry numbers are whole numbers from 1 (not '-1')"},
        {"1.5", "entry numbers are whole numbers from 1 (not '1.5')"},
        {"+2", "entry numbers are whole numbers from 1 (not '+2')"},
        {"4294967296", "entry numbers are whole numbers from 1 to 4294967295 (not '4294967296')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"extract", "t.7z", c.word, "-o", "x"},
                                                     std::vector<std::string>{"extract", "t.7z", "1", c.word}}) {
            const RunResult run = Arcfilter(args);
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            EXPECT_LT(run.err.size(), 200u) << run.err;
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    // The largest number is taken, and is only no entry in this archive.
    const RunResult run = Arcfilter({"extract", "t.7z", "4294967295", "-o", "x"});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(run.err.find("no entry 4294967295"), std::string::npos) << run.err;
}

TEST_F(CommandTest, VersionNamesTheCommandAndTheFilterBuild) {
    const RunResult info = Arcfilter({"info"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const size_t at = info.out.find("filter built: ");
    ASSERT_NE(at, std::string::npos) << info.out;
    const std::string stamp = info.out.substr(at + 14, info.out.find('\n', at) - at - 14);
    ASSERT_FALSE(stamp.empty());

    const RunResult run = Arcfilter({"--version"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], "arcfilter " ARCFILTER_PROJECT_VERSION);
    EXPECT_NE(lines[1].find(AsTheCommandNamesIt(CommandFilterLibrary())), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("built " + stamp), std::string::npos) << lines[1];
    EXPECT_TRUE(run.err.empty()) << run.err;

    // Without its library the command still knows its own version.
    const RunResult alone = Arcfilter({"--filter-library", "/nonexistent/libarcfilter.so", "--version"});
    EXPECT_EQ(alone.exitCode, 10);
    EXPECT_EQ(alone.out, "arcfilter " ARCFILTER_PROJECT_VERSION "\n");
    EXPECT_NE(alone.err.find("cannot load the filter library"), std::string::npos) << alone.err;
}

TEST_F(CommandTest, ListingIntoAClosedPipeEndsQuietly) {
    // Far more lines than a pipe holds, so writes go on after head is gone.
    std::string many, listed;
    for (int i = 0; i < 2000; ++i) {
        many += " t.7z";
        listed += "t.7z\n";
    }
    WriteFile(dir_ / "listed", listed);
    for (const std::string& args :
         {"list" + many, "list --json" + many, std::string("scan --json --files-from listed")}) {
        SCOPED_TRACE(args.substr(0, 30));
        // The command's status is what a shell reports: 141 when SIGPIPE
        // ended it, as it ends 7zz.
        const RunResult run = RunTool(
            {"sh", "-c", "{ \"$0\" " + args + "; echo \"status $?\" >&2; } | head -n 1", Command()}, dir_.path());
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
        EXPECT_EQ(run.err, "status 141\n");
    }
}

TEST_F(CommandTest, ExtractWithoutFolderWritesIntoTheCurrentOne) {
    ASSERT_EQ(RunTool({"7zz", "x", "-bso0", "-oref", "t.7z"}, dir_.path()).exitCode, 0);
    fs::create_directories(dir_ / "all");
    RunResult run = RunTool({Command(), "extract", "../t.7z", "--all"}, dir_ / "all");
    ExpectTheWholeArchive(run);
    EXPECT_EQ(TreeFiles(dir_ / "all"), ExpectedTree(dir_ / "ref"));
    // The same rules as with -d: a file that exists is kept.
    run = RunTool({Command(), "extract", "../t.7z", "--all"}, dir_ / "all");
    EXPECT_EQ(run.exitCode, 11) << run.err;

    fs::create_directories(dir_ / "one");
    run = RunTool({Command(), "extract", "../t.7z", NumberOf("src/a.txt")}, dir_ / "one");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(TreeFiles(dir_ / "one"), (std::map<std::string, std::string>{{"src/a.txt", TextBytes(70000, 1)}}));
}

TEST_F(CommandTest, InfoShowsFileIdsAndBuildStamp) {
    const RunResult run = Arcfilter({"info"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* id : {"1826", "1827", "1820"}) EXPECT_NE(run.out.find(id), std::string::npos);
    EXPECT_NE(run.out.find("filter built: "), std::string::npos);
}

TEST_F(CommandTest, ScanCountsEveryArchiveInParallel) {
    for (int i = 0; i < 12; ++i) {
        fs::create_directories(dir_ / "tree" / std::to_string(i % 3));
        fs::copy_file(dir_ / "t.7z", dir_ / "tree" / std::to_string(i % 3) / (std::to_string(i) + ".7z"));
    }
    WriteFile(dir_ / "tree" / "readme.txt", "not an archive");
    WriteFile(dir_ / "tree" / "broken.7z", ReadFile(dir_ / "t.7z").substr(0, 100));
    const size_t perArchive = SevenZipListing(dir_ / "t.7z").size();
    const RunResult run = Arcfilter({"scan", "tree", "--jobs", "4"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_NE(run.out.find("archives: 13\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("entries: " + std::to_string(12 * perArchive) + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("bytes: " + std::to_string(12 * 110000) + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failures: 1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("broken.7z"), std::string::npos);
}

// Entry names written by bsdtar as they are, hostile ones included, into
// a folder named by -d and into the current folder.
TEST(CommandSafety, NothingIsWrittenOutsideTheFolder) {
    ASSERT_TRUE(Have("bsdtar")) << "bsdtar is not installed";
    for (const bool intoCurrent : {false, true}) {
        SCOPED_TRACE(intoCurrent ? "into the current folder" : "-d out");
        ScratchDir dir;
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) WriteFile(dir / name, name);
        ASSERT_EQ(RunTool({"bsdtar", "--format",
                           "7zip",   "-P",
                           "-s",     "|^a.txt$|../../escape.txt|",
                           "-s",     "|^b.txt$|/abs/b.txt|",
                           "-s",     "|^c.txt$|C:\\\\win\\\\c.txt|",
                           "-s",     "|^d.txt$|link/d.txt|",
                           "-s",     "|^e.txt$|./ok/./e.txt|",
                           "-cf",    "evil.7z",
                           "a.txt",  "b.txt",
                           "c.txt",  "d.txt",
                           "e.txt"},
                          dir.path())
                      .exitCode,
                  0);
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "elsewhere");
        fs::create_directory_symlink(dir / "elsewhere", dir / "out" / "link");

        const RunResult run = intoCurrent
                                  ? RunTool({Command(), "extract", "../evil.7z", "--all"}, dir / "out")
                                  : RunTool({Command(), "extract", "evil.7z", "--all", "-d", "out"}, dir.path());
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitCode, 11) << run.err;
        EXPECT_NE(run.err.find("'..'"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.txt"));
        EXPECT_FALSE(fs::exists(dir / "escape.txt"));
        if (!SkipPartWhereTheCommandCannot("a planted link")) {
            EXPECT_NE(run.err.find("links are not followed"), std::string::npos) << run.err;
            EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        }
        EXPECT_EQ(ReadFile(dir / "out" / "abs" / "b.txt"), "b.txt");
        EXPECT_EQ(ReadFile(dir / "out" / "win" / "c.txt"), "c.txt");
        EXPECT_EQ(ReadFile(dir / "out" / "ok" / "e.txt"), "e.txt");
    }
}

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Gives the owner every permission below `root`, so that the scratch
// folder can go whatever bits a test left.
void OpenUp(const fs::path& root) {
    std::error_code error;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
}

// Every byte of `text` below 0x20 but a newline, and 0x7F, in hex.
std::string ControlBytes(const std::string& text) {
    std::string found;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n') || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            found += hex;
        }
    }
    return found;
}

// An entry that carries data is written as a file whatever mode it stores
// (7zz stores a fifo's mode for what it reads from standard input); a link,
// and a fifo or device without data, are skipped with a warning.
TEST(CommandEntryKinds, EntryWithDataIsAFileWhateverItsMode) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ASSERT_TRUE(Have("bsdtar")) << "bsdtar is not installed";
    ScratchDir dir;
    ASSERT_EQ(RunTool({"bash", "-c", "printf 'hello\\n' | 7zz a -bso0 -sismall.txt si.7z"}, dir.path()).exitCode, 0);
    WriteFile(dir / "tree" / "reg", "regular bytes");
    ASSERT_EQ(::mkfifo((dir / "tree" / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(RunTool({"bsdtar", "--format", "7zip", "-cf", "../fifo.7z", "reg", "pipe"}, dir / "tree").exitCode, 0);
    rel::CraftedEntry device = rel::File(u"device.bin", "device bytes");
    device.unixMode = 020644;  // a character device's mode
    rel::WriteSevenZip(dir / "crafted.7z", {device, rel::Symlink(u"link", "device.bin")});

    const struct {
        const char* archive;
        std::map<std::string, std::string> files;
        const char* warning;  // nullptr: none
    } cases[] = {
        {"si.7z", {{"small.txt", "hello\n"}}, nullptr},
        {"fifo.7z", {{"reg", "regular bytes"}}, "'pipe': a fifo, device or socket without data is not made"},
        {"crafted.7z", {{"device.bin", "device bytes"}}, "'link': symbolic links are not extracted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const fs::path out = dir / (std::string(c.archive) + ".out");
        const RunResult run = RunTool({Command(), "extract", c.archive, "--all", "-d", out.string()}, dir.path());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(TreeFiles(out), c.files);
        if (c.warning) {
            EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
}

// Stored permission bits as 7zz stores them from the files it reads, given
// back masked by the umask and without set-ID or sticky bits, folders'
// once their contents are written; none stored: 0644 and 0755.
TEST(CommandPermissions, StoredBitsAreRestoredMaskedByTheUmask) {
    SKIP_WHERE_THE_COMMAND_CANNOT();
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    const std::map<std::string, mode_t> files = {
        {"src/run.sh", 0750},    {"src/setuid", 04755},      {"src/secret", 0600},         {"src/readonly", 0444},
        {"src/ro/inside", 0644}, {"src/shared/file", 02664}, {"src/private/deep/f", 0640},
    };
    const std::map<std::string, mode_t> folders = {
        {"src", 0755}, {"src/ro", 0555}, {"src/shared", 02775}, {"src/private", 0700}, {"src/private/deep", 01750},
    };
    for (const auto& [path, mode] : files) {
        WriteFile(dir / "tree" / path, path);
        fs::permissions(dir / "tree" / path, static_cast<fs::perms>(mode));
    }
    // Deepest first, so that a read-only folder is made read-only last.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        fs::permissions(dir / "tree" / it->first, static_cast<fs::perms>(it->second));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "../modes.7z", "src"}, dir / "tree").exitCode, 0);
    rel::WriteSevenZip(dir / "plain.7z", {rel::Folder(u"folder"), rel::File(u"folder/file", "bytes")});

    const ScopedUmask mask(027);
    RunResult run = RunTool({Command(), "extract", "modes.7z", "--all", "-d", "out"}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const auto& group : {files, folders}) {
        for (const auto& [path, mode] : group) {
            SCOPED_TRACE(path);
            EXPECT_EQ(ModeOf(dir / "out" / path), mode & 0777 & ~0027);
        }
    }
    OpenUp(dir / "out");
    EXPECT_EQ(TreeFiles(dir / "out").size(), files.size()) << "a read-only folder got its files";

    // -o: a new file and a replaced one take the entry's bits.
    std::string number;
    const std::vector<ToolEntry> listing = SevenZipListing(dir / "modes.7z");
    for (size_t i = 0; i < listing.size(); ++i) {
        if (listing[i].path == "src/run.sh") number = std::to_string(i + 1);
    }
    ASSERT_FALSE(number.empty());
    WriteFile(dir / "old.sh", "old");
    ::chmod((dir / "old.sh").c_str(), 0600);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o", "one.sh"}, std::vector<std::string>{"-o", "old.sh", "--force"}}) {
        SCOPED_TRACE(args[1]);
        std::vector<std::string> command = {Command(), "extract", "modes.7z", number};
        command.insert(command.end(), args.begin(), args.end());
        run = RunTool(command, dir.path());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ModeOf(dir / args[1]), 0750);
        EXPECT_EQ(ReadFile(dir / args[1]), "src/run.sh");
    }

    // An archive that stores no bits.
    run = RunTool({Command(), "extract", "plain.7z", "--all", "-d", "plain"}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ModeOf(dir / "plain" / "folder"), 0750);
    EXPECT_EQ(ModeOf(dir / "plain" / "folder" / "file"), 0640);
    OpenUp(dir.path());
}

// What files and folders take from their entries, in a zone nine hours
// east of UTC: a Cabinet's stored time is local wall-clock time, a 7z's is
// UTC (as cabextract, 7zz and bsdtar read them); the read-only attribute
// without stored permission bits makes a file 0444; a folder's time is
// its entry's, set after its contents. The listing shows a Cabinet's time
// as stored whatever the zone.
TEST(CommandMetadata, TimesAndTheReadOnlyAttributeAreThoseArchiversGive) {
    ASSERT_TRUE(fs::exists("/usr/share/zoneinfo/Asia/Tokyo")) << "no time zone data (tzdata)";
    ScratchDir dir;
    cabtest::CabFolder cabFolder;
    cabFolder.files.emplace_back("noon.txt", "noon", false, cabtest::DosTime{2024, 1, 1, 12, 0, 0});
    cabFolder.files.emplace_back("ro.txt", "read-only", false, cabtest::DosTime{2024, 7, 1, 12, 0, 0});
    cabFolder.files.back().readOnly = true;
    WriteFile(dir / "times.cab", cabtest::WriteCabinets({cabFolder}).front());
    rel::CraftedEntry readOnly = rel::File(u"dir/ro.txt", "read-only");
    readOnly.attributes = 0x21;  // archive and read-only, no Unix mode
    rel::CraftedEntry writable = rel::File(u"dir/rw.txt", "writable");
    writable.attributes = 0x20;
    rel::WriteSevenZip(dir / "times.7z", {rel::Folder(u"dir"), rel::Folder(u"dir/sub"), readOnly, writable,
                                          rel::File(u"dir/sub/f.txt", "below")});
    // 2020-01-01 00:00:00 UTC, the crafted archive's time for every entry.
    constexpr time_t k7zTime = 1577836800;

    const ScopedUmask mask(022);
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"env", "TZ=Asia/Tokyo", Command()});
        return RunTool(args, dir.path());
    };
    const auto modified = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mtim.tv_sec;
    };
    const bool zoned = !SkipPartWhereTheCommandCannot("local time");
    const bool readOnlyKept = !SkipPartWhereTheCommandCannot("read-only attribute");
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const fs::path out = dir / (std::string("out") + jobs);
        RunResult extracted = run({"extract", "times.cab", "--all", "-d", out.string(), "--jobs", jobs});
        EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
        // 12:00 in Tokyo is 03:00 UTC.
        if (zoned) {
            EXPECT_EQ(modified(out / "noon.txt"), 1704078000);
            EXPECT_EQ(modified(out / "ro.txt"), 1719802800);
        }
        EXPECT_EQ(ModeOf(out / "noon.txt"), 0644);
        if (readOnlyKept) {
            EXPECT_EQ(ModeOf(out / "ro.txt"), 0444);
        }

        extracted = run({"extract", "times.7z", "--all", "-d", out.string(), "--jobs", jobs});
        EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
        for (const char* path : {"dir", "dir/sub", "dir/ro.txt", "dir/rw.txt", "dir/sub/f.txt"}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(modified(out / path), k7zTime);
        }
        if (readOnlyKept) {
            EXPECT_EQ(ModeOf(out / "dir" / "ro.txt"), 0444);
        }
        EXPECT_EQ(ModeOf(out / "dir" / "rw.txt"), 0644);
    }
    // -o gives the file the same time and bits.
    const RunResult one = run({"extract", "times.cab", "2", "-o", "one.txt"});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    if (zoned) {
        EXPECT_EQ(modified(dir / "one.txt"), 1719802800);
    }
    if (readOnlyKept) {
        EXPECT_EQ(ModeOf(dir / "one.txt"), 0444);
    }

    const RunResult listed = run({"list", "times.cab"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("2024-01-01 12:00:00"), std::string::npos) << listed.out;
}

// Two cabinets in one file, each with a file of the same name, as an
// update appended: the later one replaces the file the earlier one wrote,
// with a warning naming it, and the run succeeds; a file there before the
// run is still kept without --force.
TEST(CommandDuplicates, LaterEntryReplacesAFileThisRunWrote) {
    ScratchDir dir;
    cabtest::CabFolder first, second;
    first.files.emplace_back("setup.ini", "old settings");
    first.files.emplace_back("a.txt", "only in the first");
    second.files.emplace_back("setup.ini", "new settings");
    WriteFile(dir / "two.bin", "data before the cabinets\n" + cabtest::WriteCabinets({first}).front() +
                                   cabtest::WriteCabinets({second}).front());
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string out = std::string("out") + jobs;
        RunResult run = RunTool({Command(), "extract", "two.bin", "--all", "-d", out, "--jobs", jobs}, dir.path());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "arcfilter: warning: two.bin: entry 3 'setup.ini' replaces " + out +
                               "/setup.ini, written earlier in this run from entry 1\n");
        EXPECT_EQ(TreeFiles(dir / out),
                  (std::map<std::string, std::string>{{"a.txt", "only in the first"}, {"setup.ini", "new settings"}}));
        // Again: the files are there before this run.
        run = RunTool({Command(), "extract", "two.bin", "--all", "-d", out, "--jobs", jobs}, dir.path());
        EXPECT_EQ(run.exitCode, 11) << run.err;
        EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
        EXPECT_EQ(ReadFile(dir / out / "setup.ini"), "new settings");
    }
}

// The reading end of a fifo, open before anything writes into it, read
// once the writer is done.
class FifoReader {
public:
    explicit FifoReader(const fs::path& fifo) : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~FifoReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;
    std::string ReadAll() const {
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
        return bytes;
    }

private:
    int fd_;
};

// -o onto a fifo or a character device writes into it, --force or not; it
// is never replaced by a file.
TEST_F(CommandTest, OutputOntoAFifoOrDeviceWritesIntoIt) {
    // 40,000 bytes: they fit in a pipe's buffer, read once the command is done.
    const std::string expected = NoiseBytes(40000, 2);
    const std::string number = NumberOf("src/sub/b,\"quoted\".bin");
    const fs::path device = NullDevice(dir_ / "devices");
    const fs::path fifo = dir_ / "fifo";
    for (const bool isFifo : {true, false}) {
        for (const bool force : {false, true}) {
            const fs::path target = isFifo ? fifo : device;
            SCOPED_TRACE(target.string() + (force ? " --force" : ""));
            std::optional<FifoReader> reader;
            if (isFifo) {
                ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                reader.emplace(fifo);
            }
            struct stat before {};
            ASSERT_EQ(::stat(target.c_str(), &before), 0);

            std::vector<std::string> args = {"extract", "t.7z", number, "-o", target.string()};
            if (force) args.push_back("--force");
            const RunResult run = Arcfilter(args);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            struct stat after {};
            ASSERT_EQ(::stat(target.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "still the same node";
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_rdev, before.st_rdev);
            if (isFifo) {
                EXPECT_EQ(reader->ReadAll(), expected);
                fs::remove(fifo);
            }
            EXPECT_EQ(TemporaryNamesIn(target.parent_path()), std::set<std::string>{});
        }
    }
}

// -o through a link follows it to a fifo or a device, as a shell's
// redirection does, --force or not: the link stays, and what it leads to
// gets the bytes. A link to a regular file is a file like any other: kept
// without --force, replaced itself (not its target) with it.
TEST_F(CommandTest, OutputThroughALinkFollowsItToAPipeOrDevice) {
    SKIP_WHERE_THE_COMMAND_CANNOT();
    const std::string expected = NoiseBytes(40000, 2);
    const std::string number = NumberOf("src/sub/b,\"quoted\".bin");
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir_ / "to-fifo");
    fs::create_symlink(NullDevice(dir_ / "devices"), dir_ / "to-null");
    // Standard output, a pipe here, as /dev/stdout leads to it.
    fs::create_symlink("/proc/self/fd/1", dir_ / "to-stdout");
    for (const bool force : {false, true}) {
        for (const char* link : {"to-fifo", "to-null", "to-stdout"}) {
            SCOPED_TRACE(std::string(link) + (force ? " --force" : ""));
            const FifoReader reader(fifo);
            std::vector<std::string> args = {"extract", "t.7z", number, "-o", link};
            if (force) args.push_back("--force");
            const RunResult run = Arcfilter(args);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_TRUE(fs::is_symlink(dir_ / link));
            EXPECT_TRUE(reader.ReadAll() == (std::string(link) == "to-fifo" ? expected : ""));
            EXPECT_TRUE(run.out == (std::string(link) == "to-stdout" ? expected : "")) << run.out.size() << " bytes";
        }
    }
    // /dev/stdout itself, without --force (with it the old rule replaced it).
    const RunResult run = Arcfilter({"extract", "t.7z", number, "-o", "/dev/stdout"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.out == expected) << run.out.size() << " bytes";

    WriteFile(dir_ / "target.txt", "the target");
    fs::create_symlink(dir_ / "target.txt", dir_ / "to-file");
    RunResult kept = Arcfilter({"extract", "t.7z", number, "-o", "to-file"});
    EXPECT_EQ(kept.exitCode, 11) << kept.err;
    EXPECT_NE(kept.err.find("to-file: exists; use --force"), std::string::npos) << kept.err;
    EXPECT_TRUE(fs::is_symlink(dir_ / "to-file"));
    kept = Arcfilter({"extract", "t.7z", number, "-o", "to-file", "--force"});
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_FALSE(fs::is_symlink(dir_ / "to-file"));
    EXPECT_TRUE(ReadFile(dir_ / "to-file") == expected);
    EXPECT_EQ(ReadFile(dir_ / "target.txt"), "the target");
}

// An entry or a message written into a pipe whose reader went away ends
// the run as a listing does there: no message, killed by SIGPIPE (status
// 141 in the shell).
TEST_F(CommandTest, ExtractionIntoAClosedPipeEndsQuietly) {
    // Far more than a pipe holds, so writes go on after head is gone.
    WriteFile(dir_ / "big" / "big.bin", NoiseBytes(size_t{4} << 20, 9));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-mx0", "../big.7z", "big.bin"}, dir_ / "big").exitCode, 0);
    fs::create_symlink("/proc/self/fd/1", dir_ / "to-stdout");
    for (const std::string args : {"--stdout", "-o /dev/stdout", "-o to-stdout --force"}) {
        SCOPED_TRACE(args);
        if (args != "--stdout" && SkipPartWhereTheCommandCannot("a path to standard output")) continue;
        const RunResult run = RunTool(
            {"sh", "-c", "{ \"$0\" extract big.7z 1 " + args + "; echo \"status $?\" >&2; } | head -c 1", Command()},
            dir_.path());
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out.size(), 1u);
        EXPECT_EQ(run.err, "status 141\n");
    }
    // Messages into a closed pipe on standard error end the same way: every
    // file of a second extraction is refused, each with a line.
    std::vector<rel::CraftedEntry> many;
    for (int i = 0; i < 3000; ++i) many.push_back(rel::File(rel::Utf16("f" + std::to_string(i)), "x"));
    rel::WriteSevenZip(dir_ / "many.7z", many);
    ASSERT_EQ(RunTool({Command(), "extract", "many.7z", "--all", "-d", "many"}, dir_.path()).exitCode, 0);
    const RunResult refusals = RunTool(
        {"sh", "-c", "{ \"$0\" extract many.7z --all -d many 2>&1; echo \"status $?\" >&2; } | head -c 1", Command()},
        dir_.path());
    EXPECT_EQ(refusals.out, "a");
    EXPECT_EQ(refusals.err, "status 141\n");
    // Output short enough to wait in a buffer until the end, into a pipe
    // whose reader is gone by then.
    for (const std::string args : {"info", "--version", "--help"}) {
        SCOPED_TRACE(args);
        const RunResult run = RunTool(
            {"sh", "-c", "{ sleep 0.3; \"$0\" " + args + "; echo \"status $?\" >&2; } | true", Command()}, dir_.path());
        EXPECT_EQ(run.err, "status 141\n");
    }
    // Standard error that cannot be written leaves the exit code to tell.
    const RunResult unsaid =
        RunTool({"sh", "-c", "\"$0\" list missing.7z 2>/dev/full; echo \"status $?\"", Command()}, dir_.path());
    EXPECT_EQ(unsaid.out, "status 3\n");
}

// The bytes written so far into a regular file below `folder` that the
// process `pid` holds open, named or not; 0 while there is none.
uint64_t BytesInOpenFile(pid_t pid, const fs::path& folder) {
    std::error_code error;
    const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    for (auto it = fs::directory_iterator(fds, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code unreadable;
        const fs::path target = fs::read_symlink(it->path(), unreadable);
        if (unreadable || !target.string().starts_with(folder.string() + "/")) continue;
        struct stat info {};
        if (::stat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
            return static_cast<uint64_t>(info.st_size);
    }
    return 0;
}

// --force over an existing file, stopped part way by SIGINT or SIGTERM:
// the command dies of that signal, the old file is whole, and nothing
// else is left beside it.
TEST(CommandSignals, InterruptedReplacementLeavesTheOldFileAndNothingElse) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    // 200 MiB that take about a second to decode: long enough to interrupt.
    // One thread writes one LZMA2 block, which decodes on one core.
    constexpr size_t kSize = size_t{200} << 20;
    WriteFile(dir / "big.bin", TextBytes(kSize, 7));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-mx1", "-mmt1", "big.7z", "big.bin"}, dir.path()).exitCode, 0);
    fs::remove(dir / "big.bin");
    const fs::path out = dir / "out";
    fs::create_directories(out);

    const struct {
        const char* what;
        std::vector<std::string> args;
    } ways[] = {
        {"-o", {"extract", "big.7z", "1", "-o", (out / "big.bin").string(), "--force"}},
        {"-d", {"extract", "big.7z", "--all", "-d", out.string(), "--force"}},
    };
    for (const auto& way : ways) {
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(way.what) + ", " + ::strsignal(signal));
            WriteFile(out / "big.bin", "the old bytes");
            std::vector<std::string> argv = way.args;
            argv.insert(argv.begin(), Command());
            Child child(argv, dir.path());
            ASSERT_GT(child.pid(), 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            uint64_t written = 0;
            while (written == 0 && !child.Ended() && std::chrono::steady_clock::now() < deadline) {
                written = BytesInOpenFile(child.pid(), out);
                if (written == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_GT(written, 0u) << "the command ended before it could be interrupted, status " << child.status();
            ASSERT_LT(written, kSize);
            ASSERT_EQ(::kill(child.pid(), signal), 0);
            const int status = child.Wait();
            EXPECT_TRUE(EndedBy(status, signal)) << "status " << status;
            EXPECT_EQ(ReadFile(out / "big.bin"), "the old bytes");
            std::set<std::string> names;
            for (const fs::directory_entry& entry : fs::directory_iterator(out))
                names.insert(entry.path().filename().string());
            if (signal == SIGINT || !SkipPartWhereTheCommandCannot("the cleanup on SIGTERM")) {
                EXPECT_EQ(names, std::set<std::string>{"big.bin"});
            }
            for (const std::string& name : names) fs::remove(out / name);
        }
    }
}

// Every message that quotes a name prints it as the listing does: an
// entry name with ESC and BEL in it, quoted by the command and by the
// reason the reference host gives for a damaged entry, and a path of the
// user's own.
TEST(CommandMessages, NoControlByteFromANameReachesStandardError) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    const std::string name = "bad\x1b[31m\x07name.txt";
    WriteFile(dir / "src" / name, NoiseBytes(300000, 4));
    WriteFile(dir / "src" / "first.txt", "first");
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-mx0", "../names.7z", name, "first.txt"}, dir / "src").exitCode, 0);
    // A stored byte of the big entry flipped: its checksum fails.
    std::string damaged = ReadFile(dir / "names.7z");
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0xFF);
    WriteFile(dir / "damaged.7z", damaged);
    const std::string userPath = "o\x1b[2Jut";
    WriteFile(dir / userPath, "there first");
    const RunResult again = RunTool({Command(), "extract", "names.7z", "--all", "-d", "again"}, dir.path());
    if (CommandIsWindowsProgram()) {
        // Windows allows no file of the name: the refusal names it, still
        // without a control byte.
        EXPECT_EQ(again.exitCode, 11) << again.err;
        EXPECT_EQ(ControlBytes(again.err), "") << again.err;
        EXPECT_NE(again.err.find("bad?[31m?name.txt': Windows allows no such file name"), std::string::npos)
            << again.err;
    } else {
        ASSERT_EQ(again.exitCode, 0) << again.err;
    }
    if (SkipPartWhereTheCommandCannot("a file of the name")) return;

    const struct {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* shows;
    } cases[] = {
        {"damaged entry", {"extract", "damaged.7z", "--all", "-d", "out"}, 5, "bad?[31m?name.txt"},
        {"file exists", {"extract", "names.7z", "--all", "-d", "again"}, 11, "bad?[31m?name.txt"},
        {"the user's path", {"extract", "names.7z", "1", "-o", userPath}, 11, "o?[2Jut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), Command());
        const RunResult run = RunTool(argv, dir.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(ControlBytes(run.err), "") << run.err;
        EXPECT_NE(run.err.find(c.shows), std::string::npos) << run.err;
    }
}

// A folder the system will not make is a write failure with the system's
// reason (sysfs makes none, for root too); a file where a folder goes is
// refused, as an unsafe path is.
TEST_F(CommandTest, FolderThatCannotBeMadeIsAWriteFailureWithItsReason) {
    ASSERT_TRUE(fs::is_directory("/sys")) << "no /sys";
    const fs::path readOnly = "/sys/arcfilter-command-test";
    const int made = ::mkdir(readOnly.c_str(), 0755);
    const std::string reason = ReasonAsTheCommandGives(errno);
    ASSERT_NE(made, 0) << "the system made " << readOnly;
    WriteFile(dir_ / "blocked" / "src", "a file where a folder goes");
    WriteFile(dir_ / "plain.txt", "a file");

    const struct {
        const char* what;
        std::string folder;
        int exitCode;
        std::string says;
    } cases[] = {
        {"below a read-only folder", (readOnly / "new").string(), 9,
         (readOnly / "new").string() + ": cannot create folder: " + reason},
        {"entry folders in a read-only folder", "/sys", 9, "cannot create folder 'src': " + reason},
        // Said of a plain file without a word of links.
        {"a file where an entry's folder goes", "blocked", 11, "'src' is not a folder\n"},
        {"the folder is a file", "plain.txt", 11, "plain.txt: refused: not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult run = Arcfilter({"extract", "t.7z", "--all", "-d", c.folder});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("No such file"), std::string::npos) << run.err;
    }
}

// Numbers past the entries the filter's 16-bit index reaches are named as
// such, not as past the archive's end.
TEST(CommandEntryNumbers, NumberPastTheFilterReachSaysSo) {
    ScratchDir dir;
    std::vector<rel::CraftedEntry> entries;
    for (uint32_t i = 1; i <= 70000; ++i) entries.push_back(rel::File(rel::Utf16("f" + std::to_string(i)), ""));
    rel::WriteSevenZip(dir / "many.7z", entries);
    const struct {
        const char* number;
        const char* says;
    } cases[] = {
        {"65537",
         "no entry 65537 through the filter: entries past 65536 cannot be reached through it (the archive has 70000)"},
        {"70000", "no entry 70000 through the filter"},
        {"70001", "no entry 70001 (the archive has 70000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const RunResult run = RunTool({Command(), "extract", "many.7z", c.number, "-o", "one"}, dir.path());
        EXPECT_EQ(run.exitCode, 3) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("(the archive has 65536)"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "one"));
    }
}

}  // namespace
}  // namespace rt
