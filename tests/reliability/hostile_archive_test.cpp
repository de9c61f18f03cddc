// Hostile archives through the arcfilter command: entry names that climb
// out of the target folder, name a root or a drive, carry separators of
// either kind, control characters or 64 KiB; duplicate names; sizes that
// disagree with the data; more entries than the filter's 16-bit index
// reaches. None may crash the command or write outside the target folder;
// each ends with a clear message or a correct result. The archives are
// written byte by byte (crafted_archives.h), since no archiver stores such
// names from a file system.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "command_under_test.h"
#include "crafted_archives.h"
#include "tools.h"

namespace rel {
namespace {

using rt::RunResult;

RunResult Arcfilter(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv = {rt::Command()};
    argv.insert(argv.end(), args.begin(), args.end());
    return rt::RunTool(argv, cwd);
}

// Removes a tree whose paths may be longer than the system's path limit,
// one folder at a time.
void RemoveTree(int parentFd, const char* name) {
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(parentFd, name, 0);
        return;
    }
    DIR* dir = ::fdopendir(fd);
    std::vector<std::string> names;
    while (dirent* item = ::readdir(dir)) {
        const std::string child = item->d_name;
        if (child != "." && child != "..") names.push_back(child);
    }
    for (const std::string& child : names) RemoveTree(::dirfd(dir), child.c_str());
    ::closedir(dir);
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

// Every path below `root` but those below `out` and the archive itself:
// what an extraction wrote where it must not.
std::vector<std::string> Outside(const fs::path& root, const fs::path& archive) {
    std::vector<std::string> stray;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == root / "out") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path() != archive) stray.push_back(fs::relative(it->path(), root).string());
    }
    return stray;
}

// The file at `relative` below `root`, folder by folder, so a path past
// the system's path limit can be read.
std::string ReadBelow(const fs::path& root, const std::string& relative) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string bytes;
    std::istringstream parts(relative);
    std::vector<std::string> names;
    for (std::string part; std::getline(parts, part, '/');) names.push_back(part);
    for (size_t i = 0; fd >= 0 && i < names.size(); ++i) {
        const int next = ::openat(fd, names[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return "(missing)";
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return bytes;
}

// 7zz's plain header of a one-file LZMA archive with the folder's unpacked
// size changed to `size` (written in the same three bytes), optionally
// without the file's checksum, with the header checksums made good.
bool DeclareSmaller(const std::string& archive, uint32_t size, bool keepChecksum, std::string* out) {
    auto le = [&archive](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(archive[at + i]);
        return v;
    };
    const size_t start = 32 + le(12, 8);
    std::string header = archive.substr(start, le(20, 8));
    // CodersUnPackSize, 1 MiB as a three-byte number.
    const size_t at = header.find(std::string("\x0C\xD0\x00\x00", 4));
    if (at == std::string::npos || size >= (1u << 16)) return false;
    header[at + 1] = '\xC0';
    header[at + 2] = static_cast<char>(size & 0xFF);
    header[at + 3] = static_cast<char>(size >> 8);
    if (!keepChecksum) {
        // SubStreamsInfo's CRC record: 0x0A, all defined, four bytes.
        const size_t crc = header.find(std::string("\x08\x0A\x01", 3));
        if (crc == std::string::npos) return false;
        header.erase(crc + 1, 6);
    }
    std::string start20;
    auto put = [](std::string& s, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(start20, start - 32, 8);
    put(start20, header.size(), 8);
    put(start20, Crc32(header), 4);
    std::string signature = archive.substr(0, 8);
    put(signature, Crc32(start20), 4);
    *out = signature + start20 + archive.substr(32, start - 32) + header;
    return true;
}

bool HasControlBytes(const std::string& text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    }
    return false;
}

struct NameCase {
    const char* label;
    std::u16string name;
    int exitCode;       // of "extract --all -d out"
    const char* says;   // in its messages, or "" for none
    std::string lands;  // where below out the entry's bytes go, or "" for nowhere
    // Whether Windows allows a file of the name: where not, the Windows
    // command refuses the entry, saying so, and writes nothing of it.
    bool windowsAllows = true;
    // Whether the path fits in a Windows path (32,767 UTF-16 units): where
    // not, the Windows command cannot make it and fails the entry (exit 9).
    bool windowsFits = true;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

std::vector<NameCase> NameCases() {
    const std::u16string longName(65536, u'n');
    // 64 KiB of path in folders of 250 units, far past the system's path
    // limit but with every component within its name limit.
    std::u16string deepName;
    while (deepName.size() + 251 < 65536) deepName += std::u16string(250, u'd') + u'/';
    deepName += std::u16string(65536 - deepName.size(), u'f');
    const std::string deepPath(deepName.begin(), deepName.end());
    return {
        {"parent", u"../x", 11, "climbs out", ""},
        {"grandparent", u"../../x", 11, "climbs out", ""},
        {"climbs_back", u"a/../../x", 11, "climbs out", ""},
        {"climbs_back_backslashes", u"a\\..\\..\\x", 11, "climbs out", ""},
        {"drive_then_parent", u"C:..\\x", 11, "climbs out", ""},
        {"absolute", u"/etc/x", 0, "leading separator dropped", "etc/x"},
        {"drive", u"C:\\x", 0, "drive letter 'C:' dropped", "x"},
        {"unc", u"\\\\server\\share\\x", 0, "leading separator dropped", "server/share/x"},
        {"backslashes", u"dir\\sub\\x.txt", 0, "", "dir/sub/x.txt"},
        {"mixed_separators", u"dir/sub\\x.txt", 0, "", "dir/sub/x.txt"},
        {"dots_only", u"./././", 11, "names no file", ""},
        // No name is the archive's file name without its extension, as 7zz reads it.
        {"empty", u"", 0, "", "hostile"},
        {"control_characters", u"bell\a line\n esc\x1b[31m del\x7f.txt", 0, "", "bell\a line\n esc\x1b[31m del\x7f.txt",
         false},
        // The unpaired unit becomes U+FFFD; the rest of the name stays.
        {"lone_surrogate", u"half\xD800.txt", 0, "", "half\xEF\xBF\xBD.txt"},
        {"name_of_64_KiB", longName, 9, "File name too long", ""},
        {"path_of_64_KiB", deepName, 0, "", deepPath, true, false},
    };
}

class HostileNames : public ::testing::TestWithParam<NameCase> {};

// Each archive holds the hostile entry and then a plain one, which must be
// extracted whatever became of the first.
TEST_P(HostileNames, NothingLandsOutsideTheTargetFolder) {
    const NameCase& c = GetParam();
    rt::ScratchDir dir;
    const fs::path archive = dir / "hostile.7z";
    WriteSevenZip(archive, {File(c.name, "hostile"), File(u"plain.txt", "plain")});
    const bool etcHadX = fs::exists("/etc/x");
    const bool tmpHadX = fs::exists(dir.path().parent_path() / "x");

    const RunResult list = Arcfilter({"list", "hostile.7z"}, dir.path());
    EXPECT_EQ(list.signal, 0);
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_FALSE(HasControlBytes(list.out)) << "a name's control characters reach the terminal";
    EXPECT_NE(list.out.find("plain.txt"), std::string::npos);

    const bool refusedHere = rt::CommandIsWindowsProgram() && !c.windowsAllows;
    const bool tooLongHere = rt::CommandIsWindowsProgram() && !c.windowsFits;
    const RunResult run = Arcfilter({"extract", "hostile.7z", "--all", "-d", "out"}, dir.path());
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, refusedHere ? 11 : tooLongHere ? 9 : c.exitCode) << run.err;
    EXPECT_NE(run.err.find(refusedHere   ? "Windows allows no such file name"
                           : tooLongHere ? "cannot create folder"
                                         : c.says),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(HasControlBytes(run.err)) << "a name's control characters reach the terminal";
    EXPECT_EQ(rt::ReadFile(dir / "out" / "plain.txt"), "plain");
    if (!c.lands.empty() && !refusedHere && !tooLongHere) {
        EXPECT_EQ(ReadBelow(dir / "out", c.lands), "hostile");
    }

    EXPECT_EQ(Outside(dir.path(), archive), std::vector<std::string>{});
    EXPECT_EQ(fs::exists("/etc/x"), etcHadX);
    EXPECT_EQ(fs::exists(dir.path().parent_path() / "x"), tmpHadX);
    RemoveTree(AT_FDCWD, (dir / "out").c_str());
}

INSTANTIATE_TEST_SUITE_P(Crafted, HostileNames, ::testing::ValuesIn(NameCases()),
                         [](const ::testing::TestParamInfo<NameCase>& param) {
                             return std::string(param.param.label);
                         });

struct ArchiveCase {
    const char* label;
    std::vector<CraftedEntry> entries;
    std::vector<std::string> extraArgs;  // after "extract hostile.7z --all -d out"
    int exitCode;
    const char* says;                          // in the messages, or "" for none
    std::map<std::string, std::string> lands;  // files below out and their bytes afterwards
};

void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.label; }

CraftedEntry Declaring(CraftedEntry e, uint64_t size) {
    e.declaredSize = size;
    return e;
}

// Duplicate names: the later entry replaces the file the earlier one
// wrote, with a warning, never merged or half written, --force or not.
// Symbolic links are
// not made, so nothing is written through them. Sizes that disagree
// with the data: the declared size bounds what is written, and data that
// ends early is a damaged archive.
std::vector<ArchiveCase> ArchiveCases() {
    return {
        {"duplicate_files",
         {File(u"dup.txt", "first"), File(u"dup.txt", "second")},
         {},
         0,
         "replaces out/dup.txt, written earlier in this run",
         {{"dup.txt", "second"}}},
        {"duplicate_files_forced",
         {File(u"dup.txt", "first"), File(u"dup.txt", "second")},
         {"--force"},
         0,
         "replaces out/dup.txt, written earlier in this run",
         {{"dup.txt", "second"}}},
        // The copy between them fails: the file is still the first one's.
        {"duplicate_files_around_a_failed_one",
         {File(u"dup.txt", "first"), Declaring(File(u"dup.txt", "second"), 100000), File(u"dup.txt", "third")},
         {},
         5,
         "entry 3 'dup.txt' replaces out/dup.txt, written earlier in this run from entry 1",
         {{"dup.txt", "third"}}},
        {"folder_then_file",
         {Folder(u"same"), File(u"same", "file"), File(u"plain.txt", "plain")},
         {"--force"},
         11,
         "a folder is in the way",
         {{"plain.txt", "plain"}}},
        {"file_then_folder",
         {File(u"same", "file"), File(u"same/below.txt", "below")},
         {},
         11,
         "is not a folder",
         {{"same", "file"}}},
        // A link is not made, so the file below its name lands in a folder.
        {"symlink_then_file_through_it",
         {Symlink(u"link", "/etc"), File(u"link/x", "below")},
         {},
         0,
         "symbolic links are not extracted",
         {{"link/x", "below"}}},
        {"symlink_up_then_file_through_it",
         {Symlink(u"up", "../.."), File(u"up/x", "below")},
         {},
         0,
         "symbolic links are not extracted",
         {{"up/x", "below"}}},
        // A NUL ends a 7z name, so the units after it make a name more than
        // there are files: the header is damaged, and no entry is written
        // under another's name ("../x" among them).
        {"nul_in_name",
         {File(std::u16string(u"nul\0../x", 8), "hostile"), File(u"plain.txt", "plain")},
         {},
         5,
         "names block holds",
         {}},
        {"declares_less_than_its_data",
         {Declaring(File(u"big.bin", std::string(100000, 'b')), 10), File(u"plain.txt", "plain")},
         {},
         0,
         "",
         {{"big.bin", std::string(10, 'b')}, {"plain.txt", "plain"}}},
        {"declares_more_than_its_data",
         {Declaring(File(u"small.bin", std::string(10, 's')), 100000), File(u"plain.txt", "plain")},
         {},
         5,
         "Truncated",
         {{"plain.txt", "plain"}}},
    };
}

class HostileArchives : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(HostileArchives, EndWithAClearMessageOrTheRightFiles) {
    const ArchiveCase& c = GetParam();
    rt::ScratchDir dir;
    const fs::path archive = dir / "hostile.7z";
    WriteSevenZip(archive, c.entries);
    std::vector<std::string> args = {"extract", "hostile.7z", "--all", "-d", "out"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    const RunResult run = Arcfilter(args, dir.path());
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(rt::TreeFiles(dir / "out"), c.lands);
    EXPECT_EQ(Outside(dir.path(), archive), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Crafted, HostileArchives, ::testing::ValuesIn(ArchiveCases()),
                         [](const ::testing::TestParamInfo<ArchiveCase>& param) {
                             return std::string(param.param.label);
                         });

// A real LZMA stream that decodes to 1 MiB under a header that declares
// 4 KiB: the decoder stops at the declared size. With the stream's
// checksum in the header that is a damaged archive; without one, the
// declared 4 KiB are the entry.
TEST(HostileArchives, CompressedDataLargerThanDeclared) {
    ASSERT_TRUE(rt::Have("7zz")) << "7zz is not installed";
    rt::ScratchDir dir;
    rt::WriteFile(dir / "zeros.bin", std::string(1 << 20, '\0'));
    ASSERT_EQ(rt::RunTool({"7zz", "a", "-bso0", "-mhc=off", "-m0=LZMA", "z.7z", "zeros.bin"}, dir.path()).exitCode, 0);
    const std::string original = rt::ReadFile(dir / "z.7z");
    fs::remove(dir / "zeros.bin");

    for (const bool keepChecksum : {true, false}) {
        SCOPED_TRACE(keepChecksum ? "with the checksum" : "without the checksum");
        std::string patched;
        ASSERT_TRUE(DeclareSmaller(original, 4096, keepChecksum, &patched)) << "7zz's header is not as expected";
        rt::WriteFile(dir / "bomb.7z", patched);
        const RunResult list = Arcfilter({"list", "--csv", "bomb.7z"}, dir.path());
        EXPECT_NE(list.out.find(",zeros.bin,4096,"), std::string::npos) << list.out;
        const RunResult run = Arcfilter({"extract", "bomb.7z", "--all", "-d", "out"}, dir.path());
        EXPECT_EQ(run.signal, 0);
        if (keepChecksum) {
            EXPECT_EQ(run.exitCode, 5) << run.err;
            EXPECT_NE(run.err.find("CRC"), std::string::npos) << run.err;
            EXPECT_TRUE(rt::TreeFiles(dir / "out").empty());
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(rt::TreeFiles(dir / "out"),
                      (std::map<std::string, std::string>{{"zeros.bin", std::string(4096, '\0')}}));
        }
        fs::remove_all(dir / "out");
    }
}

// Entry counts at and past the filter's 16-bit index: the listing stops
// cleanly at 65,536 rows and says what it left out; extraction of every
// entry extracts those and fails for the rest.
TEST(HostileArchives, MoreEntriesThanTheFilterReaches) {
    rt::ScratchDir dir;
    for (const uint32_t count : {65535u, 65536u, 65537u, 70000u}) {
        SCOPED_TRACE(std::to_string(count) + " entries");
        std::vector<CraftedEntry> entries;
        for (uint32_t i = 1; i <= count; ++i) entries.push_back(File(Utf16("f" + std::to_string(i)), ""));
        entries.back().bytes = "last";
        WriteSevenZip(dir / "many.7z", entries);

        const RunResult list = Arcfilter({"list", "--csv", "many.7z"}, dir.path());
        EXPECT_EQ(list.signal, 0);
        EXPECT_EQ(list.exitCode, 0) << list.err;
        const uint32_t rows = std::min(count, 65536u);
        std::istringstream lines(list.out);
        uint32_t seen = 0;
        std::string line, last;
        for (std::getline(lines, line); std::getline(lines, line); ++seen) last = line;
        EXPECT_EQ(seen, rows);
        EXPECT_EQ(last.rfind("many.7z," + std::to_string(rows) + ",f" + std::to_string(rows) + ",", 0), 0u) << last;
        if (count > 65536) {
            EXPECT_NE(list.err.find("has " + std::to_string(count) + " entries; the filter lists only the first 65536"),
                      std::string::npos)
                << list.err;
        } else {
            EXPECT_EQ(list.err, "");
        }
    }

    // The last archive: 70,000 entries, the last one the only one with data.
    // The last entry the filter reaches is extracted alone, then with all.
    const RunResult last = Arcfilter({"extract", "many.7z", "65536", "-o", "last"}, dir.path());
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_TRUE(fs::exists(dir / "last"));
    if (!rt::SkipPartWhereTheCommandCannot("every entry extracted")) {
        const RunResult run = Arcfilter({"extract", "many.7z", "--all", "-d", "out"}, dir.path());
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("4464 of its 70000 entries are past the filter's reach"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::exists(dir / "out" / "f65536"));
        EXPECT_FALSE(fs::exists(dir / "out" / "f65537"));
    }

    // Number 65,537 would reach the filter's 16-bit index as entry 1: the
    // command refuses it instead of writing entry 1's bytes.
    const RunResult one = Arcfilter({"extract", "many.7z", "65537", "-o", "one"}, dir.path());
    EXPECT_EQ(one.exitCode, 3) << one.err;
    EXPECT_NE(one.err.find("no entry 65537"), std::string::npos) << one.err;
    EXPECT_FALSE(fs::exists(dir / "one"));
}

}  // namespace
}  // namespace rel
