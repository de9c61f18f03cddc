// arcfilter scan as a user runs it: its JSON lines against what list
// prints for each file, a list of files in place of a folder, and the
// files and folders it cannot read, each a failure it names and counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_under_test.h"
#include "test_archives.h"
#include "tools.h"

namespace rt {
namespace {

using nlohmann::json;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Every line must be one JSON object: nothing else is on standard output.
std::vector<json> JsonLines(const std::string& text) {
    std::vector<json> lines;
    for (const std::string& line : Lines(text)) {
        json value = json::parse(line, nullptr, false);
        EXPECT_TRUE(value.is_object()) << "not a JSON object: " << line;
        lines.push_back(std::move(value));
    }
    return lines;
}

// What `scan --json` prints for `file`, from what `list --json` prints for
// it in the same folder: its lines with the file added, then, when list
// failed other than on a file that is no archive, the failure line.
std::vector<json> ExpectedLines(const fs::path& cwd, const std::string& file) {
    const RunResult list = RunTool({Command(), "list", "--json", file}, cwd);
    std::vector<json> lines;
    if (list.exitCode == 4) return lines;
    for (const std::string& line : Lines(list.out)) {
        json row = json::parse(line);
        row["file"] = file;
        lines.push_back(row);
    }
    if (list.exitCode != 0) {
        const std::vector<std::string> err = Lines(list.err);
        const std::string prefix = "arcfilter: ";
        EXPECT_FALSE(err.empty());
        std::string message = err.empty() ? "" : err.back();
        if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
        lines.push_back({{"file", file}, {"error", message}, {"exit", list.exitCode}});
    }
    return lines;
}

// A tree of every kind of test archive in two folders, a damaged copy,
// and files that are no archive.
class ScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rel::HaveArchivers()) << "7zz or gcab is not installed";
        for (const rel::TestArchive& archive : rel::MakeTestArchives(dir_ / "tree" / "kinds", 0)) {
            if (archive.fileId == 1826) {
                fs::create_directories(dir_ / "tree" / "copies");
                fs::copy_file(archive.file, dir_ / "tree" / "copies" / archive.file.filename());
                damaged_ = ReadFile(archive.file).substr(0, 200);
            }
        }
        ASSERT_FALSE(damaged_.empty());
        WriteFile(dir_ / "tree" / "copies" / "damaged.7z", damaged_);
        WriteFile(dir_ / "tree" / "notes.txt", "not an archive");
        WriteFile(dir_ / "tree" / "empty", "");
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_ / "tree")) {
            if (entry.is_regular_file()) files_.push_back(Native(fs::relative(entry.path(), dir_.path()).string()));
        }
        std::sort(files_.begin(), files_.end());
    }
    RunResult Arcfilter(std::vector<std::string> args) {
        args.insert(args.begin(), Command());
        return RunTool(args, dir_.path());
    }
    std::vector<json> Expected(const std::vector<std::string>& files) {
        std::vector<json> lines;
        for (const std::string& file : files) {
            for (json& line : ExpectedLines(dir_.path(), file)) lines.push_back(std::move(line));
        }
        return lines;
    }
    ScratchDir dir_;
    std::string damaged_;
    std::vector<std::string> files_;  // every file in the tree, sorted
};

TEST_F(ScanTest, JsonLinesAreListLinesPlusTheFileInTheFilesOrder) {
    const std::vector<json> expected = Expected(files_);
    ASSERT_GT(expected.size(), 20u);
    for (const std::string jobs : {"1", "8"}) {
        SCOPED_TRACE("--jobs " + jobs);
        const RunResult run = Arcfilter({"scan", "tree", "--json", "--jobs", jobs});
        EXPECT_EQ(run.exitCode, 5) << run.err;
        EXPECT_EQ(JsonLines(run.out), expected);
        EXPECT_NE(run.err.find(Native("tree/copies/damaged.7z") + ": cannot open the archive"), std::string::npos)
            << run.err;
    }
    // An entry line has list's keys in list's order, then the file.
    const RunResult run = Arcfilter({"scan", "tree/kinds", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    const nlohmann::ordered_json first = nlohmann::ordered_json::parse(lines.front());
    std::vector<std::string> keys;
    for (const auto& item : first.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"archive", "number", "path", "size", "modified", "file"}));
}

std::string FromBase64(const std::string& text) {
    static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t group = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        const size_t digit = kDigits.find(c);
        EXPECT_NE(digit, std::string::npos) << "not base64: " << text;
        group = group << 6 | static_cast<uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((group >> bits) & 0xFF));
        }
    }
    return bytes;
}

// A file name that is not UTF-8 reads as U+FFFD in a JSON string, so two
// such names would read the same: its bytes follow it, in base64, and
// open the file again. Names that are UTF-8 carry nothing more.
TEST_F(ScanTest, NamesThatAreNotUtf8CarryTheirBytes) {
    SKIP_WHERE_THE_COMMAND_CANNOT();
    const auto good = std::find_if(files_.begin(), files_.end(), [&](const std::string& file) {
        return Arcfilter({"list", file}).exitCode == 0;
    });
    ASSERT_NE(good, files_.end());
    const std::string archive = ReadFile(dir_ / *good);
    const std::vector<std::string> names = {"odd/x\xFF.arc", "odd/x\xFE.arc", "odd/\xC3\xA9t\xC3\xA9.arc"};
    for (const std::string& name : names) WriteFile(dir_ / name, archive);
    WriteFile(dir_ / "odd" / "y\xFF.7z", damaged_);
    for (const char* command : {"scan", "list"}) {
        SCOPED_TRACE(command);
        const RunResult run = std::string(command) == "scan"
                                  ? Arcfilter({"scan", "--json", "odd"})
                                  : Arcfilter({"list", "--json", names[0], names[1], names[2], "odd/y\xFF.7z"});
        EXPECT_EQ(run.exitCode, 5) << run.err;
        std::map<std::string, size_t> lines;  // by the file's bytes
        for (const json& line : JsonLines(run.out)) {
            const bool failure = line.contains("error");
            const std::string key = failure || std::string(command) == "scan" ? "file" : "archive";
            const std::string shown = line.at(key).get<std::string>();
            const std::string bytes = line.contains(key + "_bytes") ? FromBase64(line.at(key + "_bytes")) : shown;
            EXPECT_EQ(line.contains(key + "_bytes"),
                      bytes.find('\xFF') != std::string::npos || bytes.find('\xFE') != std::string::npos)
                << line.dump();
            if (std::string(command) == "scan" && !failure) {
                EXPECT_EQ(line.at("archive"), shown);
            }
            EXPECT_EQ(failure, bytes == "odd/y\xFF.7z") << line.dump();
            ++lines[bytes];
        }
        // list names a file that fails on standard error only.
        ASSERT_EQ(lines.size(), names.size() + (std::string(command) == "scan" ? 1 : 0)) << run.out;
        for (const std::string& name : names) {
            EXPECT_EQ(lines[name], lines[names[2]]) << "each copy lists alike";
            EXPECT_EQ(Arcfilter({"list", name}).exitCode, 0) << "the bytes open the file again";
        }
    }
}

TEST_F(ScanTest, FilesFromScansTheListedFilesInTheListsOrder) {
    fs::create_directories(dir_ / "a folder");
    // Listed in reverse, with files that are missing or no file at all.
    std::vector<std::string> listed(files_.rbegin(), files_.rend());
    listed.insert(listed.begin() + 2, "missing.7z");
    listed.insert(listed.begin() + 4, "a folder");
    listed.push_back("/dev/null");
    std::string list;
    for (const std::string& file : listed) list += file + "\n";
    WriteFile(dir_ / "list", list + "\n");

    std::vector<json> expected = Expected(listed);
    const struct {
        const char* file;
        int exitCode;
        const char* says;
    } refused[] = {
        {"missing.7z", 3, "missing.7z: cannot open: No such file or directory"},
        {"a folder", 1, "a folder: cannot scan: is a folder, not a file"},
        {"/dev/null", 1, "/dev/null: cannot scan: not a regular file"},
    };
    // list itself refuses these, in its own words; scan says what it found.
    for (json& line : expected) {
        for (const auto& c : refused) {
            if (line["file"] == c.file) line = {{"file", c.file}, {"error", c.says}, {"exit", c.exitCode}};
        }
    }

    const RunResult fromFile = Arcfilter({"scan", "--json", "--jobs", "4", "--files-from", "list"});
    EXPECT_EQ(fromFile.exitCode, 3) << "the first failure is the missing file: " << fromFile.err;
    EXPECT_EQ(JsonLines(fromFile.out), expected);
    for (const auto& c : refused) EXPECT_NE(fromFile.err.find(c.says), std::string::npos) << fromFile.err;

    const RunResult fromInput =
        RunTool({"sh", "-c", "exec \"$0\" scan --json --jobs 4 --files-from - < list", Command()}, dir_.path());
    EXPECT_EQ(fromInput.exitCode, 3) << fromInput.err;
    EXPECT_EQ(fromInput.out, fromFile.out);

    // Without --json, the listed files are counted as a walk counts them.
    const RunResult summary = Arcfilter({"scan", "--files-from", "list"});
    EXPECT_NE(summary.out.find("failures: 4\n"), std::string::npos) << summary.out;
}

TEST_F(ScanTest, FolderAndFileListAreExclusiveAndOneIsNeeded) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    } cases[] = {
        {{"scan", "tree", "--files-from", "list"}, 2, "excludes"},
        {{"scan", "--json"}, 2, "a folder or --files-from"},
        {{"scan", "--files-from", "no-such-list"}, 3, "no-such-list: cannot read the list of files"},
        {{"scan", "--files-from", "tree"}, 1, "tree: cannot read the list of files: Is a directory"},
        {{"scan", "no-such-folder"}, 3, "no-such-folder: cannot scan"},
        {{"scan", "tree", "--json", "--verbose"}, 2, "excludes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult run = Arcfilter(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST_F(ScanTest, OutputThatCannotBeWrittenSaysSo) {
    ASSERT_TRUE(fs::exists("/dev/full")) << "no /dev/full";
    for (const std::string format : {"summary", "--json"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = {Command(), "scan", "tree/kinds"};
        if (format != "summary") args.push_back(format);
        const RunResult run = RunTool(args, dir_.path(), fs::path("/dev/full"));
        EXPECT_EQ(run.exitCode, 8) << run.err;
        EXPECT_NE(run.err.find("cannot write to standard output: No space"), std::string::npos) << run.err;
    }
}

// Runs the command so that file permissions bind it: as it is for a user,
// and for root without the capabilities that pass over them.
std::vector<std::string> Unprivileged(std::vector<std::string> args) {
    if (::geteuid() == 0) {
        EXPECT_TRUE(Have("setpriv")) << "setpriv is not installed; it runs the command as root without its "
                                        "permission override";
        args.insert(args.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search"});
    }
    return args;
}

// Makes folders named `name`, each in the one before, below `root` (a path
// from `base`) until the path from `base` is longer than `length`; then
// runs `fill` in the last one, with its path. It works from descriptors, as
// the paths grow too long to name.
void DeepFolder(const fs::path& base, const std::string& root, size_t length, const std::string& name,
                const std::function<void(int folderFd, const std::string& path)>& fill) {
    std::string path = root;
    int fd = ::open((base / root).c_str(), O_RDONLY | O_DIRECTORY);
    while (fd >= 0 && path.size() <= length) {
        EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        path += "/" + name;
    }
    ASSERT_GE(fd, 0) << path;
    fill(fd, path);
    ::close(fd);
}

void WriteAt(int folderFd, const std::string& name, const std::string& bytes) {
    const int fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(ScanUnreadable, EachFileOrFolderItCannotReadIsAFailureNamedAndCounted) {
    SKIP_WHERE_THE_COMMAND_CANNOT();
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    WriteFile(dir / "src" / "a.txt", TextBytes(5000, 1));
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "t.7z", "src"}, dir.path()).exitCode, 0);
    const std::string archive = ReadFile(dir / "t.7z");
    WriteFile(dir / "tree" / "good.7z", archive);
    WriteFile(dir / "tree" / "locked" / "inside.7z", archive);
    WriteFile(dir / "tree" / "noread.7z", archive);
    // A folder whose path (from where the command runs) is within the
    // system's limit, holding an archive whose path is the longest the
    // system takes, and an archive and a folder one byte longer.
    fs::create_directories(dir / "tree" / "deep");
    std::string longFile, longFolder;
    DeepFolder(dir.path(), "tree/deep", PATH_MAX - 250, std::string(200, 'd'),
               [&](int folderFd, const std::string& path) {
                   WriteAt(folderFd, std::string(PATH_MAX - path.size() - 5, 'g') + ".7z", archive);
                   const std::string fileName = std::string(PATH_MAX - path.size() - 4, 'f') + ".7z";
                   const std::string folderName(PATH_MAX - path.size() - 1, 'e');
                   WriteAt(folderFd, fileName, archive);
                   EXPECT_EQ(::mkdirat(folderFd, folderName.c_str(), 0755), 0);
                   longFile = path + "/" + fileName;
                   longFolder = path + "/" + folderName;
               });
    ASSERT_EQ(longFile.size(), size_t{PATH_MAX});
    ASSERT_EQ(longFolder.size(), size_t{PATH_MAX});
    fs::permissions(dir / "tree" / "locked", fs::perms::none);
    fs::permissions(dir / "tree" / "noread.7z", fs::perms::none);

    const struct {
        std::string path;
        std::string says;
    } cases[] = {
        {"tree/locked", "cannot read the folder: Permission denied"},
        {"tree/noread.7z", "cannot open: Permission denied"},
        {longFile, "cannot open: File name too long"},
        {longFolder, "cannot read the folder: File name too long"},
    };
    const RunResult plain = RunTool(Unprivileged({Command(), "scan", "tree", "--jobs", "3"}), dir.path());
    const RunResult lines = RunTool(Unprivileged({Command(), "scan", "tree", "--json"}), dir.path());
    fs::permissions(dir / "tree" / "locked", fs::perms::owner_all);
    fs::permissions(dir / "tree" / "noread.7z", fs::perms::owner_all);
    // ScratchDir's removal names files by path, which the deepest are past.
    EXPECT_EQ(RunTool({"rm", "-rf", "tree"}, dir.path()).exitCode, 0);

    EXPECT_EQ(plain.exitCode, 1) << plain.err;
    EXPECT_NE(plain.out.find("archives: 2\n"), std::string::npos) << "good.7z and the longest path: " << plain.out;
    EXPECT_NE(plain.out.find("failures: 4\n"), std::string::npos) << plain.out;
    EXPECT_EQ(lines.exitCode, 1) << lines.err;
    std::vector<json> failures;
    for (const json& line : JsonLines(lines.out)) {
        if (line.contains("error")) failures.push_back(line);
    }
    EXPECT_EQ(failures.size(), std::size(cases)) << lines.out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        EXPECT_NE(plain.err.find("arcfilter: " + c.path + ": " + c.says + "\n"), std::string::npos) << plain.err;
        const json expected = {{"file", c.path}, {"error", c.path + ": " + c.says}, {"exit", 1}};
        EXPECT_NE(std::find(failures.begin(), failures.end(), expected), failures.end()) << lines.out;
    }
}

}  // namespace
}  // namespace rt
