// Folder permission bits and times set after the folders' contents: bits
// masked by the umask, never set-ID or sticky, deepest folders first, none
// through a link.
#include "cli/files/folder_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/files/unique_fd.h"
#include "scoped_umask.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;
using cli::files::FolderModeFailure;
using cli::files::FolderModes;
using cli::files::UniqueFd;
using cli::files::WalkStatus;

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(FolderModes, SetLastDeepestFirstMaskedAndWithoutSpecialBits) {
    const ScopedUmask mask(027);
    EXPECT_EQ(cli::files::CurrentUmask(), 027);
    EXPECT_EQ(cli::files::CurrentUmask(), 027) << "reading the umask leaves it as it was";

    rt::ScratchDir dir;
    for (const char* folder : {"shut/inner", "ro", "shared", "open", "twice", "elsewhere"})
        fs::create_directories(dir / folder);
    fs::create_directory_symlink(dir / "elsewhere", dir / "link");
    ::chmod((dir / "elsewhere").c_str(), 0700);
    const UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);

    const struct {
        std::vector<std::string> folder;
        mode_t stored;
        mode_t expected;
    } cases[] = {
        // Inside a folder that may not be entered (0): set before its parent.
        {{"shut", "inner"}, 0755, 0750}, {{"ro"}, 0555, 0550}, {{"shared"}, 02775, 0750},  // set-group-ID dropped
        {{"open"}, 01777, 0750},                                                           // sticky dropped
        {{"twice"}, 0711, 0710},                                                           // the later of two
    };
    FolderModes modes;
    // Outer folders first, as an archive may list them.
    modes.Add({"shut"}, 0);
    modes.Add({"twice"}, 0700);
    for (const auto& c : cases) modes.Add(c.folder, c.stored);
    modes.Add({"link"}, 0777);
    const std::vector<FolderModeFailure> failures = modes.Apply(root.get(), 027);

    EXPECT_EQ(ModeOf(dir / "shut"), 0);
    ::chmod((dir / "shut").c_str(), 0700);  // to look inside, and to let the folder go
    for (const auto& c : cases) {
        fs::path path = dir.path();
        for (const std::string& part : c.folder) path /= part;
        SCOPED_TRACE(path.string());
        EXPECT_EQ(ModeOf(path), c.expected);
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].folder, std::vector<std::string>{"link"});
    EXPECT_EQ(failures[0].status, WalkStatus::kNotAFolder);
    EXPECT_EQ(ModeOf(dir / "elsewhere"), 0700) << "nothing is changed through a link";
}

// Times are set deepest first, so that setting an inner folder's does not
// move its parent's; a folder given only a time keeps its bits, and one
// given only bits keeps its time.
TEST(FolderModes, TimesAreSetWithTheBitsOrAlone) {
    rt::ScratchDir dir;
    fs::create_directories(dir / "outer" / "inner");
    fs::create_directories(dir / "bits");
    ::chmod((dir / "outer").c_str(), 0750);
    const UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "bits").c_str(), &before), 0);

    FolderModes modes;
    modes.Add({"outer"}, std::nullopt, timespec{1000000000, 0});
    modes.Add({"outer", "inner"}, 0700, timespec{1100000000, 0});
    modes.Add({"bits"}, 0711);
    EXPECT_TRUE(modes.Apply(root.get(), 0).empty());

    const auto modified = [&](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mtim;
    };
    EXPECT_EQ(modified(dir / "outer").tv_sec, 1000000000);
    EXPECT_EQ(modified(dir / "outer" / "inner").tv_sec, 1100000000);
    EXPECT_EQ(ModeOf(dir / "outer"), 0750);
    EXPECT_EQ(ModeOf(dir / "outer" / "inner"), 0700);
    EXPECT_EQ(ModeOf(dir / "bits"), 0711);
    EXPECT_EQ(modified(dir / "bits").tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(modified(dir / "bits").tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
