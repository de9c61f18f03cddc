// The file system layer over a folder made for each test: files that take
// their name only when placed, replacing only when asked, links not
// followed, names in any script, long paths, times.
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include "platform/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::File;
using platform::Kind;

// A symbolic link at `link` to `target`. The C++ library of MinGW makes
// none; Windows makes one with the API of its own.
std::error_code MakeLink(const fs::path& target, const fs::path& link, bool folder) {
#ifdef _WIN32
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return {};
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
#else
    std::error_code made;
    if (folder) {
        fs::create_directory_symlink(target, link, made);
    } else {
        fs::create_symlink(target, link, made);
    }
    return made;
#endif
}

// Under Wine, which makes no links: CreateSymbolicLinkW says it made one
// and nothing is there (Wine 8 has it as a stub), and a reparse point
// cannot be made otherwise.
bool UnderWineWithoutLinks(const fs::path& link) {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr) return false;
    return ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES;
#else
    (void)link;
    return false;
#endif
}

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("platform-test-" + std::to_string(random()));
        fs::create_directories(dir_);
        root_ = File(platform::OpenFolder(platform::kCurrentFolder, platform::Utf8OfPath(dir_).c_str(), true));
        ASSERT_TRUE(root_) << platform::ErrorText(errno);
    }
    void TearDown() override {
        root_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static void WriteAll(const File& file, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const int64_t n = platform::Write(file.get(), bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << platform::ErrorText(errno);
            done += static_cast<size_t>(n);
        }
    }

    // The bytes of `name` below `folder`, read through the layer.
    static std::string ReadBack(int folder, const std::string& name) {
        const File file(platform::OpenForReading(folder, name.c_str(), false));
        if (!file) return "<cannot open: " + platform::ErrorText(errno) + ">";
        platform::MakeBlocking(file.get());
        std::string bytes;
        char buffer[256];
        for (int64_t n; (n = platform::ReadAt(file.get(), buffer, sizeof buffer, bytes.size())) > 0;)
            bytes.append(buffer, static_cast<size_t>(n));
        return bytes;
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        EXPECT_TRUE(platform::FolderNames(root_.get(), &names)) << platform::ErrorText(errno);
        std::sort(names.begin(), names.end());
        return names;
    }

    // A file written under `temporary`, then placed under `name`.
    platform::PlaceStep Commit(const std::string& temporary, const std::string& name, const std::string& bytes,
                               bool replace) {
        File file(platform::CreateNew(root_.get(), temporary.c_str(), 0644));
        EXPECT_TRUE(file) << platform::ErrorText(errno);
        WriteAll(file, bytes);
        return platform::PlaceFile(std::move(file), root_.get(), temporary.c_str(), name.c_str(), replace);
    }

    fs::path dir_;
    File root_;
};

TEST_F(FileSystemTest, AFileIsNotUnderItsNameUntilPlaced) {
    File file(platform::CreateNew(root_.get(), ".part", 0644));
    ASSERT_TRUE(file) << platform::ErrorText(errno);
    WriteAll(file, "whole");
    platform::FileInfo info;
    EXPECT_FALSE(platform::InfoAt(root_.get(), "final", false, &info));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Names(), std::vector<std::string>{".part"});
    ASSERT_EQ(platform::PlaceFile(std::move(file), root_.get(), ".part", "final", false), platform::PlaceStep::kDone);
    EXPECT_EQ(Names(), std::vector<std::string>{"final"});
    EXPECT_EQ(ReadBack(root_.get(), "final"), "whole");
    ASSERT_TRUE(platform::InfoAt(root_.get(), "final", false, &info));
    EXPECT_EQ(info.kind, Kind::kFile);
    EXPECT_EQ(info.size, 5u);
}

TEST_F(FileSystemTest, CreatingRefusesATakenName) {
    ASSERT_EQ(Commit(".part", "taken", "old", false), platform::PlaceStep::kDone);
    EXPECT_FALSE(File(platform::CreateNew(root_.get(), "taken", 0644)));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadBack(root_.get(), "taken"), "old");
}

// What holds the name before, whether replacing is allowed, and what the
// name holds after; the temporary name is gone either way.
TEST_F(FileSystemTest, PlacingReplacesOnlyWhenAllowed) {
    struct Case {
        const char* name;
        bool replace;
        platform::PlaceStep step;
        int error;
        const char* after;
    };
    const Case cases[] = {
        {"refused", false, platform::PlaceStep::kRename, EEXIST, "old"},
        {"replaced", true, platform::PlaceStep::kDone, 0, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Commit(".first", c.name, "old", false), platform::PlaceStep::kDone);
        errno = 0;
        EXPECT_EQ(Commit(".second", c.name, "new", c.replace), c.step);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(ReadBack(root_.get(), c.name), c.after);
        platform::FileInfo info;
        EXPECT_FALSE(platform::InfoAt(root_.get(), ".second", false, &info));
    }
}

TEST_F(FileSystemTest, PlacingNeverReplacesAFolder) {
    ASSERT_TRUE(platform::MakeFolder(root_.get(), "folder"));
    EXPECT_EQ(Commit(".part", "folder", "bytes", true), platform::PlaceStep::kRename);
    EXPECT_EQ(errno, EISDIR);
    platform::FileInfo info;
    ASSERT_TRUE(platform::InfoAt(root_.get(), "folder", false, &info));
    EXPECT_EQ(info.kind, Kind::kFolder);
    EXPECT_EQ(Names(), std::vector<std::string>{"folder"});
}

TEST_F(FileSystemTest, MakingAFolderRefusesATakenName) {
    ASSERT_TRUE(platform::MakeFolder(root_.get(), "made"));
    EXPECT_FALSE(platform::MakeFolder(root_.get(), "made"));
    EXPECT_EQ(errno, EEXIST);
    const File folder(platform::OpenFolder(root_.get(), "made", false));
    ASSERT_TRUE(folder) << platform::ErrorText(errno);
    ASSERT_EQ(Commit(".part", "file", "bytes", false), platform::PlaceStep::kDone);
    EXPECT_FALSE(File(platform::OpenFolder(root_.get(), "file", false)));
    EXPECT_EQ(errno, ENOTDIR);
}

// The -d folder: made with its parents, names in any script, once made
// made again without complaint; a file where a folder goes is a failure.
TEST_F(FileSystemTest, FolderPathsAreMadeWithTheirParents) {
    const std::string path = platform::Utf8OfPath(dir_) + "/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/last";
    ASSERT_EQ(platform::MakeFolderPath(path), 0);
    EXPECT_EQ(platform::MakeFolderPath(path), 0);
    EXPECT_TRUE(fs::is_directory(dir_ / platform::PathOfUtf8("caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/last")));
    EXPECT_TRUE(File(platform::OpenFolder(platform::kCurrentFolder, path.c_str(), false)));
    ASSERT_EQ(Commit(".part", "file", "bytes", false), platform::PlaceStep::kDone);
    EXPECT_NE(platform::MakeFolderPath(platform::Utf8OfPath(dir_) + "/file/below"), 0);
}

TEST_F(FileSystemTest, LinksAreNotFollowed) {
    ASSERT_TRUE(platform::MakeFolder(root_.get(), "real"));
    ASSERT_EQ(Commit(".part", "data", "bytes", false), platform::PlaceStep::kDone);
    std::error_code made = MakeLink(dir_ / "real", dir_ / "to-folder", true);
    ASSERT_FALSE(made) << "cannot make a link to a folder here: " << made.message();
    made = MakeLink(dir_ / "data", dir_ / "to-file", false);
    ASSERT_FALSE(made) << "cannot make a link to a file here: " << made.message();
    if (UnderWineWithoutLinks(dir_ / "to-folder"))
        GTEST_SKIP() << "Wine does not emulate symbolic links or junctions: CreateSymbolicLinkW makes nothing, so "
                        "a reparse point not followed is shown on Windows only";

    platform::FileInfo info;
    for (const char* link : {"to-folder", "to-file"}) {
        SCOPED_TRACE(link);
        ASSERT_TRUE(platform::InfoAt(root_.get(), link, false, &info)) << platform::ErrorText(errno);
        EXPECT_EQ(info.kind, Kind::kLink);
        EXPECT_FALSE(File(platform::OpenForReading(root_.get(), link, false)));
        EXPECT_EQ(errno, ELOOP);
    }
    EXPECT_FALSE(File(platform::OpenFolder(root_.get(), "to-folder", false)));
    EXPECT_EQ(errno, ELOOP);
    // Followed only when asked.
    EXPECT_TRUE(File(platform::OpenFolder(root_.get(), "to-folder", true)));
    ASSERT_TRUE(platform::InfoAt(root_.get(), "to-file", true, &info));
    EXPECT_EQ(info.kind, Kind::kFile);
    // A new file is never made through a link.
    EXPECT_FALSE(File(platform::CreateNew(root_.get(), "to-file", 0644)));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadBack(root_.get(), "data"), "bytes");
}

TEST_F(FileSystemTest, NamesInAnyScript) {
    const std::string names[] = {"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x93\xA6 box"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(platform::MakeFolder(root_.get(), name.c_str())) << platform::ErrorText(errno);
        const File folder(platform::OpenFolder(root_.get(), name.c_str(), false));
        ASSERT_TRUE(folder) << platform::ErrorText(errno);
        File file(platform::CreateNew(folder.get(), ".part", 0644));
        ASSERT_TRUE(file) << platform::ErrorText(errno);
        WriteAll(file, name);
        ASSERT_EQ(platform::PlaceFile(std::move(file), folder.get(), ".part", name.c_str(), false),
                  platform::PlaceStep::kDone);
        EXPECT_EQ(ReadBack(folder.get(), name), name);
        // The system sees the same name as the layer.
        EXPECT_TRUE(fs::is_regular_file(dir_ / platform::PathOfUtf8(name) / platform::PathOfUtf8(name)));
    }
    std::vector<std::string> expected(std::begin(names), std::end(names));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
}

// Names Windows keeps out of its file names are refused there before any
// file is made; POSIX takes each of them as it is.
TEST_F(FileSystemTest, NamesWindowsRefusesAreRefusedThere) {
    const char* const names[] = {"a:b",       "a<b", "a|b",     "a?b",  "a*b",      "a\"b", "trailing.",
                                 "trailing ", "CON", "nul.txt", "Com1", "lpt9.log", "aux ", "CONIN$"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        File file(platform::CreateNew(root_.get(), name, 0644));
#ifdef _WIN32
        EXPECT_FALSE(file);
        EXPECT_EQ(errno, EINVAL);
        // Said before anything is tried, in words a user can act on.
        EXPECT_EQ(platform::WhyNoFileMayBeNamed(name), "Windows allows no such file name");
#else
        EXPECT_TRUE(file) << platform::ErrorText(errno);
        EXPECT_EQ(platform::WhyNoFileMayBeNamed(name), "");
#endif
    }
#ifdef _WIN32
    EXPECT_TRUE(Names().empty());
#endif
    // Names that only look like them are names like any other.
    for (const char* name : {"CONSOLE", "com0", "com10", "nul_", "lpt"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(File(platform::CreateNew(root_.get(), name, 0644))) << platform::ErrorText(errno);
        EXPECT_EQ(platform::WhyNoFileMayBeNamed(name), "");
    }
}

// A name of 255 units is one a file may have, a longer one is too long,
// on either system (255 bytes on Linux, 255 UTF-16 units on Windows).
TEST_F(FileSystemTest, ANameLongerThanTheLimitIsTooLong) {
    EXPECT_TRUE(File(platform::CreateNew(root_.get(), std::string(255, 'n').c_str(), 0644)))
        << platform::ErrorText(errno);
    EXPECT_FALSE(File(platform::CreateNew(root_.get(), std::string(256, 'n').c_str(), 0644)));
    EXPECT_EQ(errno, ENAMETOOLONG) << platform::ErrorText(errno);
    EXPECT_EQ(platform::WhyNoFileMayBeNamed(std::string(256, 'n')), "");
}

// A folder opened as a file to read gives "Is a directory", by the open or
// by the first read, as a shell's redirection from it does.
TEST_F(FileSystemTest, AFolderReadAsAFileIsADirectory) {
    ASSERT_TRUE(platform::MakeFolder(root_.get(), "folder"));
    const File file(platform::OpenToRead(platform::Utf8OfPath(dir_ / "folder")));
    int error = errno;
    if (file) {
        char byte;
        EXPECT_LT(platform::Read(file.get(), &byte, 1), 0);
        error = errno;
    }
    EXPECT_EQ(error, EISDIR) << platform::ErrorText(error);
}

TEST_F(FileSystemTest, PathsLongerThanTheOldLimit) {
    const std::string component(100, 'n');
    File folder(platform::Duplicate(root_.get()));
    std::string below = platform::Utf8OfPath(dir_);
    for (int depth = 0; depth < 3; ++depth) {
        ASSERT_TRUE(platform::MakeFolder(folder.get(), component.c_str())) << depth << platform::ErrorText(errno);
        folder = File(platform::OpenFolder(folder.get(), component.c_str(), false));
        ASSERT_TRUE(folder) << platform::ErrorText(errno);
        below += "/" + component;
    }
    File file(platform::CreateNew(folder.get(), ".part", 0644));
    ASSERT_TRUE(file) << platform::ErrorText(errno);
    WriteAll(file, "deep");
    ASSERT_EQ(platform::PlaceFile(std::move(file), folder.get(), ".part", component.c_str(), false),
              platform::PlaceStep::kDone);
    below += "/" + component;
    ASSERT_GT(below.size(), 260u);
    // By its whole path as well as below its folder.
    EXPECT_EQ(ReadBack(platform::kCurrentFolder, below), "deep");
    EXPECT_EQ(ReadBack(folder.get(), component), "deep");
}

// Names below the root of the file system (a drive's on Windows), whose
// path ends in a separator.
TEST_F(FileSystemTest, NamesBelowTheRoot) {
    const fs::path root = dir_.root_path();
    const std::string first = platform::Utf8OfPath(*std::next(dir_.begin(), std::distance(root.begin(), root.end())));
    const File folder(platform::OpenFolder(platform::kCurrentFolder, platform::Utf8OfPath(root).c_str(), true));
    ASSERT_TRUE(folder) << platform::Utf8OfPath(root) << ": " << platform::ErrorText(errno);
    platform::FileInfo info;
    ASSERT_TRUE(platform::InfoAt(folder.get(), first.c_str(), true, &info))
        << first << ": " << platform::ErrorText(errno);
    EXPECT_EQ(info.kind, Kind::kFolder);
    std::vector<std::string> names;
    ASSERT_TRUE(platform::FolderNames(folder.get(), &names)) << platform::ErrorText(errno);
    EXPECT_NE(std::find(names.begin(), names.end(), first), names.end());
}

TEST_F(FileSystemTest, ModificationTimesAreSet) {
    const timespec when{1234567890, 0};
    ASSERT_EQ(Commit(".part", "file", "bytes", false), platform::PlaceStep::kDone);
    ASSERT_TRUE(platform::MakeFolder(root_.get(), "folder"));
    {
        const File file(platform::OpenForWriting(root_.get(), "file", false));
        ASSERT_TRUE(file) << platform::ErrorText(errno);
        ASSERT_TRUE(platform::SetModified(file.get(), when)) << platform::ErrorText(errno);
        const File folder(platform::OpenFolder(root_.get(), "folder", false));
        ASSERT_TRUE(folder) << platform::ErrorText(errno);
        ASSERT_TRUE(platform::SetModified(folder.get(), when)) << platform::ErrorText(errno);
    }
    for (const char* name : {"file", "folder"}) {
        SCOPED_TRACE(name);
        const auto stamp = std::chrono::file_clock::to_sys(fs::last_write_time(dir_ / name));
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(stamp.time_since_epoch()).count(), when.tv_sec);
    }
}

TEST_F(FileSystemTest, PositionedReadsAndWrites) {
    File file(platform::CreateNew(root_.get(), ".part", 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(platform::WriteAt(file.get(), "world", 5, 6), 5);
    ASSERT_EQ(platform::WriteAt(file.get(), "hello ", 6, 0), 6);
    ASSERT_EQ(platform::PlaceFile(std::move(file), root_.get(), ".part", "file", false), platform::PlaceStep::kDone);
    const File reader(platform::OpenForReading(root_.get(), "file", false));
    ASSERT_TRUE(reader);
    char middle[4] = {};
    EXPECT_EQ(platform::ReadAt(reader.get(), middle, 3, 4), 3);
    EXPECT_EQ(std::string(middle), "o w");
    EXPECT_EQ(platform::ReadAt(reader.get(), middle, 3, 11), 0);
    platform::FileInfo info;
    ASSERT_TRUE(platform::InfoOf(reader.get(), &info));
    EXPECT_EQ(info.size, 11u);
}

// A scratch file is read back as written and has no name anyone can open.
TEST_F(FileSystemTest, ScratchFilesHaveNoName) {
    {
        const File scratch(platform::CreateScratchFile(platform::Utf8OfPath(dir_)));
        ASSERT_TRUE(scratch) << platform::ErrorText(errno);
        ASSERT_EQ(platform::WriteAt(scratch.get(), "spooled", 7, 0), 7);
        char back[8] = {};
        EXPECT_EQ(platform::ReadAt(scratch.get(), back, 7, 0), 7);
        EXPECT_EQ(std::string(back), "spooled");
        for (const std::string& name : Names()) {
            EXPECT_FALSE(File(platform::OpenForReading(root_.get(), name.c_str(), false))) << name;
        }
    }
    EXPECT_TRUE(Names().empty());
}

// Where the system has unnamed files, one takes a name only when linked, and
// never a taken one.
TEST_F(FileSystemTest, UnnamedFilesOrNone) {
    File file(platform::CreateUnnamed(root_.get(), 0644));
    if (!file) {
        EXPECT_EQ(errno, EOPNOTSUPP);
        return;
    }
    WriteAll(file, "linked");
    EXPECT_TRUE(Names().empty());
    ASSERT_EQ(Commit(".part", "taken", "old", false), platform::PlaceStep::kDone);
    EXPECT_FALSE(platform::LinkUnnamed(file.get(), root_.get(), "taken"));
    EXPECT_EQ(errno, EEXIST);
    ASSERT_TRUE(platform::LinkUnnamed(file.get(), root_.get(), "new")) << platform::ErrorText(errno);
    EXPECT_EQ(ReadBack(root_.get(), "new"), "linked");
    EXPECT_EQ(ReadBack(root_.get(), "taken"), "old");
}

}  // namespace
