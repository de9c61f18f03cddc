// The arcfilter command as a user runs it: output formats, extraction
// into a folder and its safety rules, exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tools.h"

namespace rt {
namespace {

// Tests start the command from several working folders, such as dir_ / "all", so this path must
// not depend on the current one.
std::string Command() { return (BinDir() / "arcfilter").string(); }

// Splits on newlines, and a final newline adds no empty last line: "a\nb\n" and "a\nb" both give
// two lines, and empty text gives none. The line counts below rely on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives each test a scratch folder of its own with t.7z packed from src: a text file of 70000
// bytes, a file of 40000 bytes in a subfolder, an empty file and an empty folder. Tests repeat
// these sizes and names as literals, so a change in SetUp must be carried into them.
class CommandTest : public ::testing::Test {
protected:
    // The assertions are fatal, and GoogleTest skips the test body when SetUp fails fatally, so no
    // test runs without its archive.
    void SetUp() override {
        ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
        WriteFile(dir_ / "src" / "a.txt", TextBytes(70000, 1));
        // The comma and the quotes in this name are what make the CSV test exercise field quoting.
        WriteFile(dir_ / "src" / "sub" / "b,\"quoted\".bin", NoiseBytes(40000, 2));
        WriteFile(dir_ / "src" / "empty", "");
        fs::create_directories(dir_ / "src" / "nothing");
        ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "t.7z", "src"}, dir_.path()).exitCode, 0);
    }
    // Runs in the scratch folder, so the relative names in the arguments and in the expected
    // output, such as t.7z, resolve there. The list is taken by value because the program's path
    // is put in front of it.
    RunResult Arcfilter(std::vector<std::string> args) {
        args.insert(args.begin(), Command());
        return RunTool(args, dir_.path());
    }
    // The entry number of `path`, as 7zz orders the archive.
    std::string NumberOf(const std::string& path) {
        // Asks 7zz again on each call instead of fixing a number in the tests, as the order of
        // entries is the archiver's choice. The command counts from 1, so index 0 becomes "1". A
        // path that is not found marks the test failed without stopping it and yields "0", which
        // the command refuses as an entry number.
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
    // Fatal, because the loop uses one index for both lists and would read past the end of the
    // shorter one.
    ASSERT_EQ(lines.size(), listing.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const nlohmann::json row = nlohmann::json::parse(lines[i]);
        // Comparing whole sets catches an extra key as well as a missing one.
        std::set<std::string> keys;
        for (const auto& item : row.items()) keys.insert(item.key());
        EXPECT_EQ(keys, (std::set<std::string>{"archive", "number", "path", "size", "modified"}));
        EXPECT_EQ(row["archive"], "t.7z");
        EXPECT_EQ(row["number"], i + 1);
        // 7zz's listing has forward slashes where the command prints backslashes, so src/a.txt is
        // expected as src\a.txt.
        std::string sent = listing[i].path;
        for (char& c : sent) c = c == '/' ? '\\' : c;
        EXPECT_EQ(row["path"], sent);
        EXPECT_EQ(row["size"], listing[i].size);
        // A null time must stop the test here: every entry in this archive has a modification
        // time, and the next line dereferences the expected stamp.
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
    // A field with a comma or quotes is wrapped in quotes and its inner quotes are doubled, so
    // b,"quoted".bin ends as b,""quoted"".bin". The commas at both ends of the searched text show
    // that the quoted path is one field, followed directly by the size.
    EXPECT_NE(csv.out.find(",\"src\\sub\\b,\"\"quoted\"\".bin\",40000,"), std::string::npos) << csv.out;

    const RunResult table = Arcfilter({"list", "t.7z"});
    ASSERT_EQ(table.exitCode, 0);
    // The table has exactly one line more than there are entries, so a summary line added to it
    // would fail here.
    EXPECT_EQ(Lines(table.out).size(), SevenZipListing(dir_ / "t.7z").size() + 1);
    EXPECT_NE(table.out.find("70000  src\\a.txt"), std::string::npos) << table.out;
}

TEST_F(CommandTest, ExtractAllMatches7zzAndRefusesToOverwrite) {
    // The tree 7zz extracts is the reference for both the first extraction and the forced one.
    ASSERT_EQ(RunTool({"7zz", "x", "-bso0", "-oref", "t.7z"}, dir_.path()).exitCode, 0);
    RunResult run = Arcfilter({"extract", "t.7z", "--all", "-d", "out"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(TreeFiles(dir_ / "out"), TreeFiles(dir_ / "ref"));
    // The empty folder is checked by itself, beside the comparison of file paths and contents.
    EXPECT_TRUE(fs::is_directory(dir_ / "out" / "src" / "nothing"));
    EXPECT_TRUE(run.err.empty()) << "no progress bar when standard error is not a terminal: " << run.err;

    // The content must differ from the archived one, or a file that was overwritten would look the
    // same as one that was kept. The refused run has to leave "mine" in place, and the forced run
    // has to bring the archived text back.
    WriteFile(dir_ / "out" / "src" / "a.txt", "mine");
    run = Arcfilter({"extract", "t.7z", "--all", "-d", "out"});
    EXPECT_EQ(run.exitCode, 11);
    EXPECT_NE(run.err.find("--force"), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ / "out" / "src" / "a.txt"), "mine");
    run = Arcfilter({"extract", "t.7z", "--all", "-d", "out", "--force"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(TreeFiles(dir_ / "out"), TreeFiles(dir_ / "ref"));
}

TEST_F(CommandTest, ExtractOneToFileOrStandardOutput) {
    const std::string expected = TextBytes(70000, 1);
    const std::string number = NumberOf("src/a.txt");
    RunResult run = Arcfilter({"extract", "t.7z", number, "-o", "one.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(dir_ / "one.txt"), expected);
    // one.txt exists from the run before, so -o follows the same rule against overwriting as -d. A
    // folder entry has no content to put into a file and fails with 1 instead.
    EXPECT_EQ(Arcfilter({"extract", "t.7z", number, "-o", "one.txt"}).exitCode, 11);
    EXPECT_EQ(Arcfilter({"extract", "t.7z", NumberOf("src/nothing"), "-o", "folder"}).exitCode, 1);

    // The third argument sends standard output to a file, so the bytes are compared exactly as the
    // command wrote them.
    run = RunTool({Command(), "extract", "t.7z", number, "--stdout"}, dir_.path(), dir_ / "piped");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(dir_ / "piped"), expected);
}

TEST_F(CommandTest, DiskFullIsReportedAndLeavesNothing) {
    ASSERT_TRUE(fs::exists("/dev/full")) << "no /dev/full";
    // Every write to /dev/full fails with ENOSPC, which stands in for a full disk without filling
    // one. The system's own wording must reach the message, next to exit code 8.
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
        // The table is the default format and has no switch, so its name serves only as the trace
        // label.
        if (format != "table") args.push_back(format);
        const RunResult run = RunTool(args, dir_.path(), fs::path("/dev/full"));
        EXPECT_EQ(run.exitCode, 8) << run.err;
        EXPECT_NE(run.err.find("cannot write to standard output: No space"), std::string::npos) << run.err;
    }
}

TEST_F(CommandTest, ExitCodesNameTheFailure) {
    WriteFile(dir_ / "plain.txt", "just text");
    // Each row pairs a command line with its exit code and a part of the message. Here 2 is a
    // command line that cannot be understood, 3 a file or entry that does not exist, 4 a file that
    // is not an archive of the wanted kind, and 10 a filter library that does not load. The row
    // with no arguments runs the bare command.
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
        {{"list"}, 2, "files"},
        {{"frob", "t.7z"}, 2, "unknown subcommand 'frob'"},
        {{"--frobnicate", "info"}, 2, "unknown option '--frobnicate'"},
        {{}, 2, "a subcommand is required"},
        {{"--filter-library", "/nonexistent/libarcfilter.so", "info"}, 10, "cannot load"},
    };
    for (const auto& c : cases) {
        std::string args;
        for (const std::string& arg : c.args) args += arg + " ";
        SCOPED_TRACE(args);
        const RunResult run = Arcfilter(c.args);
        // Checked apart from the exit code, so that a crash is reported as a signal and not as a
        // mere wrong code.
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

TEST_F(CommandTest, EntryNumbersAreWholeNumbersFromOne) {
    // Numbers run from 1 to 4294967295, the largest 32-bit unsigned value. One more, 4294967296,
    // is refused with the upper limit in the message instead of wrapping round to 0. "-1" has to
    // be read as a bad number, not as an unknown option.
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
        // Each word is tried as the only number and again after a valid one, so checking only the
        // first number would not pass.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"extract", "t.7z", c.word, "-o", "x"},
                                                     std::vector<std::string>{"extract", "t.7z", "1", c.word}}) {
            const RunResult run = Arcfilter(args);
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            // The length limit keeps the answer to one short message, with no long usage text
            // after it.
            EXPECT_LT(run.err.size(), 200u) << run.err;
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    // The largest number is taken, and is only no entry in this archive.
    const RunResult run = Arcfilter({"extract", "t.7z", "4294967295", "-o", "x"});
    // Exit code 3, not 2: the number is well formed and gets as far as the lookup in the archive.
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(run.err.find("no entry 4294967295"), std::string::npos) << run.err;
}

TEST_F(CommandTest, VersionNamesTheCommandAndTheFilterBuild) {
    const RunResult info = Arcfilter({"info"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const size_t at = info.out.find("filter built: ");
    ASSERT_NE(at, std::string::npos) << info.out;
    // "filter built: " is 14 characters long, so the stamp starts at at + 14 and runs to the end
    // of that line. With at = 10 and the newline at 40, it is the 16 characters from 24 on. If no
    // newline followed, substr would stop at the end of the text.
    const std::string stamp = info.out.substr(at + 14, info.out.find('\n', at) - at - 14);
    ASSERT_FALSE(stamp.empty());

    const RunResult run = Arcfilter({"--version"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    // The literals are joined at compile time, so ARCFILTER_PROJECT_VERSION must be a string
    // literal.
    EXPECT_EQ(lines[0], "arcfilter " ARCFILTER_PROJECT_VERSION);
    EXPECT_NE(lines[1].find((BinDir() / "libarcfilter.so").string()), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("built " + stamp), std::string::npos) << lines[1];
    EXPECT_TRUE(run.err.empty()) << run.err;

    // Without its library the command still knows its own version.
    const RunResult alone = Arcfilter({"--filter-library", "/nonexistent/libarcfilter.so", "--version"});
    // The version line still goes to standard output before the failed load is reported on
    // standard error, so a script reading the output gets the version even though the exit code is
    // 10.
    EXPECT_EQ(alone.exitCode, 10);
    EXPECT_EQ(alone.out, "arcfilter " ARCFILTER_PROJECT_VERSION "\n");
    EXPECT_NE(alone.err.find("cannot load the filter library"), std::string::npos) << alone.err;
}

TEST_F(CommandTest, ListingIntoAClosedPipeEndsQuietly) {
    // Far more lines than a pipe holds, so writes go on after head is gone.
    std::string many, listed;
    // The same 2000 names are built twice: as words for the command line, and one to a line for
    // --files-from.
    for (int i = 0; i < 2000; ++i) {
        many += " t.7z";
        listed += "t.7z\n";
    }
    WriteFile(dir_ / "listed", listed);
    for (const std::string& args :
         {"list" + many, "list --json" + many, std::string("scan --json --files-from listed")}) {
        // The arguments run to about 10000 characters, so only their start goes into the trace.
        SCOPED_TRACE(args.substr(0, 30));
        // The command's status is what a shell reports: 141 when SIGPIPE
        // ended it, as it ends 7zz.
        const RunResult run = RunTool(
            {"sh", "-c", "{ \"$0\" " + args + "; echo \"status $?\" >&2; } | head -n 1", Command()}, dir_.path());
        // This is the status of head, the last program in the pipeline. The command's own status
        // is in the error text, which must match in full, so any complaint about the broken pipe
        // would fail the test.
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
        EXPECT_EQ(run.err, "status 141\n");
    }
}

TEST_F(CommandTest, ExtractWithoutFolderWritesIntoTheCurrentOne) {
    ASSERT_EQ(RunTool({"7zz", "x", "-bso0", "-oref", "t.7z"}, dir_.path()).exitCode, 0);
    fs::create_directories(dir_ / "all");
    RunResult run = RunTool({Command(), "extract", "../t.7z", "--all"}, dir_ / "all");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(TreeFiles(dir_ / "all"), TreeFiles(dir_ / "ref"));
    // The same rules as with -d: a file that exists is kept.
    run = RunTool({Command(), "extract", "../t.7z", "--all"}, dir_ / "all");
    EXPECT_EQ(run.exitCode, 11) << run.err;

    fs::create_directories(dir_ / "one");
    run = RunTool({Command(), "extract", "../t.7z", NumberOf("src/a.txt")}, dir_ / "one");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // With neither -o nor -d, a single entry keeps its path from the archive, so it lands in
    // src/a.txt and not in a.txt. Comparing the whole map shows that nothing else was written.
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
        // The copies are spread over three subfolders by i % 3, so copy 7 becomes tree/1/7.7z and
        // the scan has to descend to find it.
        fs::copy_file(dir_ / "t.7z", dir_ / "tree" / std::to_string(i % 3) / (std::to_string(i) + ".7z"));
    }
    WriteFile(dir_ / "tree" / "readme.txt", "not an archive");
    // The first 100 bytes keep the signature and the 32-byte start header but lose the header at
    // the end of the file. The file is therefore still recognised as an archive and then fails,
    // while readme.txt is passed over.
    WriteFile(dir_ / "tree" / "broken.7z", ReadFile(dir_ / "t.7z").substr(0, 100));
    const size_t perArchive = SevenZipListing(dir_ / "t.7z").size();
    const RunResult run = Arcfilter({"scan", "tree", "--jobs", "4"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    // 13 is the 12 whole copies and the broken one, which counts as an archive and as the one
    // failure but adds no entries or bytes. One copy holds 70000 + 40000 + 0 = 110000 bytes, so
    // the total is 1320000. The single failure sets the exit code to 5 without stopping the other
    // files from being counted.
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
        // Each pass needs a new folder: files left by the first would be refused as existing in
        // the second, which gives the same exit code 11 for another reason.
        ScratchDir dir;
        // Each file contains its own name, so the content found later tells which entry was
        // written there.
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) WriteFile(dir / name, name);
        // -P keeps leading slashes and '..' in the names, and each -s renames one file as it is
        // packed. The entries climb out with '..', start at the root, carry a drive letter, pass
        // through a folder named link, and contain '.' parts.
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
        // The entry link/d.txt would end up in elsewhere if the command followed this link, so the
        // link has to exist before the extraction.
        fs::create_directory_symlink(dir / "elsewhere", dir / "out" / "link");

        const RunResult run = intoCurrent
                                  ? RunTool({Command(), "extract", "../evil.7z", "--all"}, dir / "out")
                                  : RunTool({Command(), "extract", "evil.7z", "--all", "-d", "out"}, dir.path());
        EXPECT_EQ(run.signal, 0);
        // Two entries are refused, the one with '..' and the one through the link, which makes the
        // run fail with 11. The other three are still written.
        EXPECT_EQ(run.exitCode, 11) << run.err;
        EXPECT_NE(run.err.find("'..'"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("links are not followed"), std::string::npos) << run.err;
        // From out, ../../escape.txt leads to the parent of the scratch folder. The next check
        // covers a climb of one level only.
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.txt"));
        EXPECT_FALSE(fs::exists(dir / "escape.txt"));
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        // Names that are merely absolute are made relative to the folder instead of being refused:
        // /abs/b.txt loses its slash, C:\win\c.txt its drive, and ./ok/./e.txt its '.' parts.
        EXPECT_EQ(ReadFile(dir / "out" / "abs" / "b.txt"), "b.txt");
        EXPECT_EQ(ReadFile(dir / "out" / "win" / "c.txt"), "c.txt");
        EXPECT_EQ(ReadFile(dir / "out" / "ok" / "e.txt"), "e.txt");
    }
}

}  // namespace
}  // namespace rt
