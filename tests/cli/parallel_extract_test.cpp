// Extraction with parallel writers through the command: whatever --jobs
// says, the files, their bytes, times and permissions, the messages and
// the exit code are those of --jobs 1, where every file is written in turn
// on the thread that reads the archive. Duplicate names, a file where a
// later entry's folder goes, links planted in the target, a read-only or a
// full file system, a kill part way and archives inside archives each
// meet the writers with many entries in flight.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_under_test.h"
#include "crafted_archives.h"
#include "scratch_mount.h"
#include "test_archives.h"
#include "tools.h"

extern char** environ;

namespace rt {
namespace {

// Writers enough to keep many files in flight on any machine.
constexpr const char* kManyJobs = "8";

// What a folder holds, link by link, without following any: each path
// below it with its type, permission bits, modification time and bytes
// (a link's target). A folder's time is the moment its last file came,
// which extraction leaves as it is: it is not compared.
struct Node {
    char type = '?';  // 'f' file, 'd' folder, 'l' link, '?' anything else
    mode_t mode = 0;
    time_t modified = 0;
    std::string bytes;
    bool operator==(const Node&) const = default;
};

std::map<std::string, Node> Snapshot(const fs::path& root) {
    std::map<std::string, Node> nodes;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        Node node;
        node.mode = info.st_mode & 07777;
        if (!S_ISDIR(info.st_mode)) node.modified = info.st_mtim.tv_sec;
        if (S_ISREG(info.st_mode)) {
            node.type = 'f';
            node.bytes = ReadFile(it->path());
        } else if (S_ISDIR(info.st_mode)) {
            node.type = 'd';
        } else if (S_ISLNK(info.st_mode)) {
            node.type = 'l';
            node.bytes = fs::read_symlink(it->path()).string();
        }
        nodes[fs::relative(it->path(), root).string()] = node;
    }
    return nodes;
}

std::string Describe(const std::optional<Node>& node) {
    if (!node) return "nothing";
    return std::string(1, node->type) + " mode " + std::to_string(node->mode) + " time " +
           std::to_string(node->modified) + " " + std::to_string(node->bytes.size()) + " bytes";
}

// The paths where two snapshots differ, a line each, at most ten.
std::string Differences(const std::map<std::string, Node>& got, const std::map<std::string, Node>& expected) {
    std::set<std::string> paths;
    for (const auto& [path, node] : got) paths.insert(path);
    for (const auto& [path, node] : expected) paths.insert(path);
    std::string lines;
    int shown = 0;
    for (const std::string& path : paths) {
        const auto a = got.find(path);
        const auto b = expected.find(path);
        const std::optional<Node> mine = a == got.end() ? std::nullopt : std::optional<Node>(a->second);
        const std::optional<Node> theirs = b == expected.end() ? std::nullopt : std::optional<Node>(b->second);
        if (mine == theirs) continue;
        if (++shown > 10) return lines + "...\n";
        lines += path + ": " + Describe(mine) + " where one writer gives " + Describe(theirs) + "\n";
    }
    return lines;
}

// Names of the commit's temporary files left anywhere below `root`.
std::vector<std::string> TemporaryNames(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->path().filename().string().starts_with(".arcfilter-")) names.push_back(it->path().string());
    }
    return names;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A tree of `count` small files in folders of 50, each with its own time
// and permission bits, and among them a few entries over the size that
// goes to a writer, so that they are written while the writers work.
std::map<std::string, std::string> MakeTree(const fs::path& root, int count, uint32_t seed) {
    std::map<std::string, std::string> files;
    const mode_t modes[] = {0644, 0600, 0755, 0440, 0640};
    for (int i = 0; i < count; ++i) {
        const std::string path = "d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".txt";
        std::string bytes;
        if (i % 500 == 250) {
            bytes = TextBytes((size_t{3} << 20) + static_cast<size_t>(i), seed + static_cast<uint32_t>(i));
        } else if (i % 7 != 3) {
            bytes = TextBytes(static_cast<size_t>(i % 97) * 41, seed + static_cast<uint32_t>(i));
        }
        WriteFile(root / path, bytes);
        ::chmod((root / path).c_str(), modes[i % 5]);
        const timespec times[2] = {{0, UTIME_OMIT}, {946684800 + i * 86401, 0}};
        ::utimensat(AT_FDCWD, (root / path).c_str(), times, 0);
        files[path] = bytes;
    }
    return files;
}

std::vector<std::string> Paths(const std::map<std::string, std::string>& files) {
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : files) paths.push_back(path);
    return paths;
}

RunResult Extract(const fs::path& dir, const std::string& archive, const std::string& folder, const char* jobs,
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {Command(), "extract", archive, "--all", "-d", folder, "--jobs", jobs};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args, dir);
}

// Extracts `archive` with one writer and with many into fresh folders,
// expects the same exit code, messages and tree from both, and gives the
// many writers' run.
RunResult ExpectSameAsOneWriter(const fs::path& dir, const std::string& archive, std::vector<std::string> extra = {},
                                const std::string& prepared = "") {
    const std::string one = archive + ".one", many = archive + ".many";
    fs::remove_all(dir / one);
    fs::remove_all(dir / many);
    if (!prepared.empty()) {
        fs::copy(dir / prepared, dir / one, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(dir / prepared, dir / many, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // A copy takes the time it is made: both take the prepared files'
        // times, so that two copies a second boundary apart compare alike.
        for (const fs::directory_entry& file : fs::recursive_directory_iterator(dir / prepared)) {
            if (!file.is_regular_file() || file.is_symlink()) continue;
            const fs::path below = fs::relative(file.path(), dir / prepared);
            for (const std::string& copy : {one, many})
                fs::last_write_time(dir / copy / below, fs::last_write_time(file.path()));
        }
    }
    const RunResult serial = Extract(dir, archive, one, "1", extra);
    const RunResult parallel = Extract(dir, archive, many, kManyJobs, extra);
    EXPECT_EQ(parallel.exitCode, serial.exitCode) << parallel.err;
    // The folder's name is the only difference the messages may show.
    std::string expected = serial.err;
    for (size_t at = 0; (at = expected.find(one, at)) != std::string::npos; at += many.size())
        expected.replace(at, one.size(), many);
    EXPECT_EQ(parallel.err, expected);
    EXPECT_EQ(Differences(Snapshot(dir / many), Snapshot(dir / one)), "");
    EXPECT_EQ(TemporaryNames(dir / many), std::vector<std::string>{});
    return parallel;
}

// 7z, Cabinet and self-extracting archives of the same tree: with many
// writers the files are those of one writer, and those the tree holds.
TEST(ParallelExtract, FilesTimesAndModesAreThoseOfOneWriter) {
    ASSERT_TRUE(Have("7zz") && Have("gcab")) << "7zz or gcab is not installed";
    ScratchDir dir;
    const std::map<std::string, std::string> files = MakeTree(dir / "src", 1500, 3);
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-mx1", "../tree.7z", "."}, dir / "src").exitCode, 0);
    std::vector<std::string> gcab = {"gcab", "-cz", "../tree.cab"};
    for (const std::string& path : Paths(files)) gcab.push_back(path);
    ASSERT_EQ(RunTool(gcab, dir / "src").exitCode, 0);
    WriteFile(dir / "tree.exe", rel::PeImage(dir.path()) + ReadFile(dir / "tree.7z"));

    for (const char* archive : {"tree.7z", "tree.cab", "tree.exe"}) {
        SCOPED_TRACE(archive);
        const RunResult run = ExpectSameAsOneWriter(dir.path(), archive);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(TreeFiles(dir / (std::string(archive) + ".many")), files);
    }
    // The times and bits are the archive's, not the moment's or the umask's
    // alone: spot checks against what 7zz stored.
    const std::map<std::string, Node> tree = Snapshot(dir / "tree.7z.many");
    if (!SkipPartWhereTheCommandCannot("permission bits")) {
        EXPECT_EQ(tree.at("d0/f1.txt").mode, 0600 & ~::umask(::umask(0)));
    }
    EXPECT_EQ(tree.at("d0/f2.txt").modified, 946684800 + 2 * 86401);
}

// Each name of a 7z crafted to hold it fifteen times, the copies far apart
// and among many other entries: each later copy replaces the file an
// earlier one wrote, with a warning, and the last one stands; a file there
// before the run stays without --force, every copy refused. A file written
// where a later entry's folder goes, and a folder where a later file goes,
// give what one writer gives.
TEST(ParallelExtract, LaterEntriesMeetWhatEarlierOnesLeft) {
    ScratchDir dir;
    std::vector<rel::CraftedEntry> entries;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 300; ++i) {
            const std::string name = "dup/" + std::to_string(i % 60) + ".txt";
            entries.push_back(rel::File(rel::Utf16(name), "round " + std::to_string(round) + " of " + name));
            entries.push_back(rel::File(rel::Utf16("other/" + std::to_string(round) + "-" + std::to_string(i)), "x"));
        }
    }
    rel::WriteSevenZip(dir / "dups.7z", entries);

    // A file, then entries below it; a file, then a folder entry of its
    // name; a file below a name, then a file of that name.
    std::vector<rel::CraftedEntry> clashes;
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        clashes.push_back(rel::File(rel::Utf16("a" + n), "file a" + n));
        clashes.push_back(rel::File(rel::Utf16("pad/" + n), "padding"));
        clashes.push_back(rel::File(rel::Utf16("a" + n + "/below.txt"), "below a file"));
        clashes.push_back(rel::File(rel::Utf16("p" + n), "file p" + n));
        clashes.push_back(rel::Folder(rel::Utf16("p" + n)));
        clashes.push_back(rel::File(rel::Utf16("q" + n + "/r"), "in q"));
        clashes.push_back(rel::File(rel::Utf16("q" + n), "file where a folder is"));
    }
    rel::WriteSevenZip(dir / "clash.7z", clashes);

    // Each of the 60 names comes 15 times; each copy but the first warns.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--force"}}) {
        SCOPED_TRACE(extra.empty() ? "without --force" : "--force");
        const RunResult replaced = ExpectSameAsOneWriter(dir.path(), "dups.7z", extra);
        EXPECT_EQ(replaced.exitCode, 0) << replaced.err.substr(0, 400);
        EXPECT_EQ(Lines(replaced.err), 60u * 14u) << replaced.err.substr(0, 400);
        // dup/0.txt is entry 1 and again entry 121.
        EXPECT_NE(replaced.err.find("arcfilter: warning: dups.7z: entry 121 'dup\\0.txt' replaces "
                                    "dups.7z.many/dup/0.txt, written earlier in this run from entry 1\n"),
                  std::string::npos)
            << replaced.err.substr(0, 400);
        for (int i = 0; i < 60; ++i) {
            const std::string name = "dup/" + std::to_string(i) + ".txt";
            EXPECT_EQ(ReadFile(dir / "dups.7z.many" / name), "round 2 of " + name);
        }
    }
    // The names taken before the run.
    for (int i = 0; i < 60; ++i) WriteFile(dir / "before" / "dup" / (std::to_string(i) + ".txt"), "mine");
    const RunResult kept = ExpectSameAsOneWriter(dir.path(), "dups.7z", {}, "before");
    EXPECT_EQ(kept.exitCode, 11);
    EXPECT_EQ(Lines(kept.err), 60u * 15u) << kept.err.substr(0, 400);
    EXPECT_EQ(kept.err.find("warning"), std::string::npos) << kept.err.substr(0, 400);
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(ReadFile(dir / "dups.7z.many" / "dup" / (std::to_string(i) + ".txt")), "mine");
    const RunResult forced = ExpectSameAsOneWriter(dir.path(), "dups.7z", {"--force"}, "before");
    EXPECT_EQ(forced.exitCode, 0) << forced.err.substr(0, 400);
    EXPECT_EQ(Lines(forced.err), 60u * 14u) << forced.err.substr(0, 400);
    for (int i = 0; i < 60; ++i) {
        const std::string name = "dup/" + std::to_string(i) + ".txt";
        EXPECT_EQ(ReadFile(dir / "dups.7z.many" / name), "round 2 of " + name);
    }

    const RunResult clash = ExpectSameAsOneWriter(dir.path(), "clash.7z");
    EXPECT_EQ(clash.exitCode, 11);
    EXPECT_EQ(Lines(clash.err), 3u * 40u) << clash.err.substr(0, 400);
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(ReadFile(dir / "clash.7z.many" / ("a" + n)), "file a" + n);
        EXPECT_EQ(ReadFile(dir / "clash.7z.many" / ("p" + n)), "file p" + n);
        EXPECT_EQ(ReadFile(dir / "clash.7z.many" / ("q" + n) / "r"), "in q");
    }
    EXPECT_NE(clash.err.find("'a0' is not a folder"), std::string::npos) << clash.err.substr(0, 400);
    EXPECT_NE(clash.err.find("q0: a folder is in the way"), std::string::npos) << clash.err.substr(0, 400);
}

// Links planted in the target folder, where an entry's folder goes and
// where a file goes: no write goes through one, with or without --force,
// whatever the writers do meanwhile.
TEST(ParallelExtract, PlantedLinksAreNeverFollowed) {
    SKIP_WHERE_THE_COMMAND_CANNOT();
    ScratchDir dir;
    std::vector<rel::CraftedEntry> entries;
    for (int i = 0; i < 400; ++i) {
        const std::string n = std::to_string(i);
        entries.push_back(rel::File(rel::Utf16("top" + n), "top " + n));
        entries.push_back(rel::File(rel::Utf16("via/" + n), "through the link " + n));
        entries.push_back(rel::File(rel::Utf16("ok/" + n), "fine " + n));
    }
    rel::WriteSevenZip(dir / "links.7z", entries);
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "planted");
    fs::create_directory_symlink(dir / "elsewhere", dir / "planted" / "via");
    WriteFile(dir / "victim", "untouched");
    for (int i = 0; i < 400; i += 7) fs::create_symlink(dir / "victim", dir / "planted" / ("top" + std::to_string(i)));

    const RunResult refused = ExpectSameAsOneWriter(dir.path(), "links.7z", {}, "planted");
    EXPECT_EQ(refused.exitCode, 11);
    EXPECT_NE(refused.err.find("links are not followed"), std::string::npos) << refused.err.substr(0, 400);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(ReadFile(dir / "victim"), "untouched");
    if (SkipPartWhereTheCommandCannot("--force over links to files")) return;
    const RunResult forced = ExpectSameAsOneWriter(dir.path(), "links.7z", {"--force"}, "planted");
    EXPECT_EQ(forced.exitCode, 11);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(ReadFile(dir / "victim"), "untouched");
    // --force replaced the links to files by files, not what they point to.
    EXPECT_EQ(Snapshot(dir / "links.7z.many").at("top7").type, 'f');
    EXPECT_EQ(ReadFile(dir / "links.7z.many" / "top7"), "top 7");
}

// A read-only file system and a full one of a few MiB, with many entries
// in flight: the failure is the entry's, with the system's reason and the
// exit code of one writer; the first failure for want of room ends the run
// as it ends one writer's, with one message; every file under its final
// name is whole, and no temporary name is left.
TEST(ParallelExtract, ReadOnlyAndFullFileSystemsFailAsOneWriterFails) {
    ASSERT_EQ(::geteuid(), 0u) << "this test mounts small tmpfs file systems, which needs root";
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 3000; ++i) {
        const std::string path = "f" + std::to_string(i / 100) + "/" + std::to_string(i);
        files[path] = NoiseBytes(static_cast<size_t>(2000 + (i % 13) * 700), static_cast<uint32_t>(i));
        WriteFile(dir / "src" / path, files[path]);
    }
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-mx1", "../many.7z", "."}, dir / "src").exitCode, 0);
    std::vector<rel::CraftedEntry> flat;
    for (int i = 0; i < 500; ++i) flat.push_back(rel::File(rel::Utf16("top" + std::to_string(i)), "bytes"));
    rel::WriteSevenZip(dir / "flat.7z", flat);

    {
        ScratchMount readOnly(dir / "ro", "size=1m");
        ASSERT_TRUE(readOnly.mounted()) << "cannot mount a tmpfs: " << readOnly.error();
        ASSERT_TRUE(readOnly.ReadOnly()) << "cannot remount the tmpfs read-only: " << std::strerror(errno);
        for (const char* jobs : {"1", kManyJobs}) {
            SCOPED_TRACE(jobs);
            const RunResult run = Extract(dir.path(), "flat.7z", "ro", jobs);
            EXPECT_EQ(run.exitCode, 9) << run.err.substr(0, 400);
            EXPECT_EQ(Lines(run.err), 500u);
            EXPECT_NE(run.err.find("ro/top0: cannot create a file: " + ReasonAsTheCommandGives(EROFS)),
                      std::string::npos)
                << run.err.substr(0, 400);
        }
    }

    for (const char* jobs : {"1", kManyJobs}) {
        SCOPED_TRACE(jobs);
        const fs::path target = dir / (std::string("full") + jobs);
        ScratchMount full(target, "size=2m");
        ASSERT_TRUE(full.mounted()) << "cannot mount a tmpfs: " << full.error();
        const RunResult run = Extract(dir.path(), "many.7z", target.string(), jobs);
        EXPECT_EQ(run.exitCode, 8) << run.err;
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
        const std::map<std::string, std::string> written = TreeFiles(target);
        EXPECT_GT(written.size(), 100u);
        EXPECT_LT(written.size(), files.size());
        for (const auto& [path, bytes] : written) {
            const auto entry = files.find(path);
            EXPECT_TRUE(entry != files.end() && bytes == entry->second) << path << " is not an entry's whole file";
        }
        EXPECT_EQ(TemporaryNames(target), std::vector<std::string>{});
    }
}

// Files written below `root` so far, counted without reading them.
size_t FilesBelow(const fs::path& root) {
    size_t count = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file(error)) ++count;
    }
    return count;
}

// A kill while the writers have many files in flight, and the main thread
// streams a large one: every file under a final name is whole (SIGKILL
// leaves no time for anything, so this is the commit's own doing); SIGTERM
// during --force over an older tree leaves each name with the old file or
// the new one, whole, and no temporary name.
TEST(ParallelExtract, KillPartWayLeavesOnlyWholeFiles) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    // Every third name has an older file for --force to replace.
    std::map<std::string, std::string> files, old;
    for (int i = 0; i < 6000; ++i) {
        const std::string path = "d" + std::to_string(i / 100) + "/" + std::to_string(i) + ".bin";
        // Now and then an entry of several MiB, written as it is read.
        files[path] = i % 1000 == 10 ? TextBytes(size_t{24} << 20, static_cast<uint32_t>(i))
                                     : NoiseBytes(static_cast<size_t>(1000 + i % 50 * 300), static_cast<uint32_t>(i));
        WriteFile(dir / "src" / path, files[path]);
        if (i % 3 == 0) old[path] = "old " + path;
    }
    // One thread writes one LZMA2 block, which decodes on one core: the
    // run lasts long enough to be stopped part way, even while this test
    // runs under valgrind.
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-mx1", "-mmt1", "../big.7z", "."}, dir / "src").exitCode, 0);

    const struct {
        int signal;
        bool force;
    } ways[] = {{SIGKILL, false}, {SIGTERM, true}, {SIGINT, true}};
    for (const auto& way : ways) {
        SCOPED_TRACE(std::string(::strsignal(way.signal)) + (way.force ? ", --force" : ""));
        const fs::path out = dir / "out";
        fs::remove_all(out);
        for (const auto& [path, bytes] : way.force ? old : std::map<std::string, std::string>{})
            WriteFile(out / path, bytes);
        std::vector<std::string> argv = {Command(), "extract", "big.7z", "--all", "-d", "out", "--jobs", kManyJobs};
        if (way.force) argv.push_back("--force");
        Child child(argv, dir.path());
        ASSERT_GT(child.pid(), 0);
        // Halfway through: a good many new files in place, far from all.
        const size_t before = FilesBelow(out);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (FilesBelow(out) < before + 1500 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(::kill(child.pid(), way.signal), 0);
        const int status = child.Wait();
        ASSERT_TRUE(EndedBy(status, way.signal)) << "the command was not stopped part way, status " << status;

        // Killed outright, the command runs no cleanup of armed names.
        const bool killedOutright =
            way.signal == SIGKILL || (way.signal == SIGTERM && SkipPartWhereTheCommandCannot("the cleanup on SIGTERM"));
        std::map<std::string, std::string> found = TreeFiles(out);
        // A Windows command's file is marked to vanish with its handle a
        // call after it is made, and the mark is taken off a call before
        // the rename: one killed outright in between leaves the name.
        if (killedOutright && SkipPartWhereTheCommandCannot("no temporary name after a kill")) {
            std::erase_if(found, [](const auto& item) {
                return fs::path(item.first).filename().string().starts_with(".arcfilter-");
            });
        }
        EXPECT_LT(found.size(), files.size()) << "the command had finished";
        size_t fresh = 0;
        for (const auto& [path, bytes] : found) {
            const auto older = old.find(path);
            if (way.force && older != old.end() && bytes == older->second) continue;
            const auto entry = files.find(path);
            if (entry == files.end()) {
                ADD_FAILURE() << path << " is no entry's";
                continue;
            }
            EXPECT_EQ(bytes, entry->second) << path << " is not whole";
            ++fresh;
        }
        EXPECT_GT(fresh, 0u);
        if (!killedOutright) {
            EXPECT_EQ(TemporaryNames(out), std::vector<std::string>{});
        }
    }
}

// --recursive with many writers: inner archives small enough for a writer
// are whole before they are entered, and everything, at every level, is
// what one writer makes.
TEST(ParallelExtract, InnerArchivesAreWholeBeforeTheyAreEntered) {
    ASSERT_TRUE(Have("7zz") && Have("gcab")) << "7zz or gcab is not installed";
    ScratchDir dir;
    const std::map<std::string, std::string> inner = MakeTree(dir / "inner", 120, 9);
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "../outer/pack/inner.7z", "."}, dir / "inner").exitCode, 0);
    std::vector<std::string> gcab = {"gcab", "-cz", "../outer/pack/inner.cab"};
    for (const std::string& path : Paths(inner)) gcab.push_back(path);
    ASSERT_EQ(RunTool(gcab, dir / "inner").exitCode, 0);
    for (int i = 0; i < 600; ++i) WriteFile(dir / "outer" / "small" / std::to_string(i), TextBytes(300, 60 + i));
    fs::copy_file(dir / "outer" / "pack" / "inner.7z", dir / "outer" / "small" / "again.7z");
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "../nest.7z", "."}, dir / "outer").exitCode, 0);

    const RunResult run = ExpectSameAsOneWriter(dir.path(), "nest.7z", {"--recursive"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const char* nested : {"pack/inner.7z.d", "pack/inner.cab.d", "small/again.7z.d"})
        EXPECT_EQ(TreeFiles(dir / "nest.7z.many" / nested), inner) << nested;

    // An inner archive that could not be written is not entered, though a
    // file of its name that is an archive is there.
    fs::create_directories(dir / "taken" / "pack");
    fs::copy_file(dir / "outer" / "pack" / "inner.cab", dir / "taken" / "pack" / "inner.7z");
    const RunResult refused = ExpectSameAsOneWriter(dir.path(), "nest.7z", {"--recursive"}, "taken");
    EXPECT_EQ(refused.exitCode, 11) << refused.err;
    EXPECT_NE(refused.err.find("pack/inner.7z: exists"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(dir / "nest.7z.many" / "pack" / "inner.7z.d"));
    EXPECT_TRUE(fs::exists(dir / "nest.7z.many" / "pack" / "inner.cab.d"));
}

}  // namespace
}  // namespace rt
