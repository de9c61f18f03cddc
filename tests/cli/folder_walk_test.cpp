// The folder walk below the target folder: folders created as needed, no
// write ever reached through a link or past a file, and a folder the
// system will not create reported with its reason, not as refused.
#include "cli/files/folder_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cli/files/unique_fd.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;
using cli::files::FolderChain;
using cli::files::OpenFolderChain;
using cli::files::UniqueFd;
using cli::files::WalkStatus;

class FolderWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "root");
        fs::create_directories(dir_ / "elsewhere");
        root_ = UniqueFd(::open((dir_ / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_);
    }
    // Creates `name` in the folder open at `fd`, to show which folder it is.
    static void Mark(const UniqueFd& fd, const char* name) {
        ASSERT_TRUE(fd);
        const UniqueFd file(::openat(fd.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(file);
    }
    rt::ScratchDir dir_;
    UniqueFd root_;
};

TEST_F(FolderWalkTest, CreatesWhatIsMissingAndOpensTheLastFolder) {
    const std::vector<std::string> path = {"a", "b", "c", "file.txt"};
    // Only the folders: the last component is the file's name.
    FolderChain chain = OpenFolderChain(root_.get(), std::span(path).first(3));
    EXPECT_EQ(chain.status, WalkStatus::kOpen) << chain.why;
    Mark(chain.fd, "here");
    EXPECT_TRUE(fs::exists(dir_ / "root" / "a" / "b" / "c" / "here"));
    EXPECT_FALSE(fs::exists(dir_ / "root" / "a" / "b" / "c" / "file.txt"));

    // Again, with the chain there and one more folder to make.
    const std::vector<std::string> deeper = {"a", "b", "d"};
    Mark(OpenFolderChain(root_.get(), deeper).fd, "there");
    EXPECT_TRUE(fs::exists(dir_ / "root" / "a" / "b" / "d" / "there"));

    Mark(OpenFolderChain(root_.get(), {}).fd, "top");
    EXPECT_TRUE(fs::exists(dir_ / "root" / "top"));
}

TEST_F(FolderWalkTest, RefusesALinkOrAFileWhereAFolderGoes) {
    const struct {
        const char* what;
        std::vector<std::string> chain;
        void (*plant)(const fs::path& root, const fs::path& elsewhere);
        const char* blocked;  // the component the message names
    } cases[] = {
        {"link to a folder first",
         {"link", "sub"},
         [](const fs::path& r, const fs::path& e) { fs::create_directory_symlink(e, r / "link"); },
         "link"},
        {"link to a folder deeper down",
         {"a", "b", "link", "sub"},
         [](const fs::path& r, const fs::path& e) {
             fs::create_directories(r / "a" / "b");
             fs::create_directory_symlink(e, r / "a" / "b" / "link");
         },
         "link"},
        {"link by a relative path",
         {"a", "up", "sub"},
         [](const fs::path& r, const fs::path&) {
             fs::create_directories(r / "a");
             fs::create_directory_symlink("../../elsewhere", r / "a" / "up");
         },
         "up"},
        {"link to nothing",
         {"dangling", "sub"},
         [](const fs::path& r, const fs::path& e) { fs::create_directory_symlink(e / "missing", r / "dangling"); },
         "dangling"},
        {"link to a file",
         {"filelink", "sub"},
         [](const fs::path& r, const fs::path& e) {
             rt::WriteFile(e / "target", "bytes");
             fs::create_symlink(e / "target", r / "filelink");
         },
         "filelink"},
        {"file",
         {"a", "file", "sub"},
         [](const fs::path& r, const fs::path&) {
             fs::create_directories(r / "a");
             rt::WriteFile(r / "a" / "file", "bytes");
         },
         "file"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = dir_ / ("case" + std::to_string(++number));
        fs::create_directories(root);
        c.plant(root, dir_ / "elsewhere");
        const UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(rootFd);
        const FolderChain chain = OpenFolderChain(rootFd.get(), c.chain);
        EXPECT_FALSE(chain.fd);
        EXPECT_EQ(chain.status, WalkStatus::kNotAFolder);
        EXPECT_NE(chain.why.find(std::string("'") + c.blocked + "' is not a folder"), std::string::npos) << chain.why;
        // Links are named as such; a plain file is only not a folder.
        if (c.blocked == std::string("file")) {
            EXPECT_EQ(chain.why, "'file' is not a folder");
        } else {
            EXPECT_NE(chain.why.find("is not a folder but a symbolic link; links are not followed"), std::string::npos)
                << chain.why;
        }
        // Nothing was made through the link.
        fs::remove(dir_ / "elsewhere" / "target");
        EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    }
}

// A folder the system will not create is a failure with the system's
// reason, told apart from a link or a file in the way: sysfs refuses every
// new folder (to root too), and no file system takes a 300-byte name.
TEST_F(FolderWalkTest, FolderTheSystemWillNotCreateGivesItsReason) {
    ASSERT_TRUE(fs::is_directory("/sys")) << "no /sys";
    const struct {
        const char* what;
        fs::path root;
        std::vector<std::string> chain;
        size_t failing;  // the folder of `chain` the system will not create
    } cases[] = {
        {"read-only pseudo file system", "/sys", {"arcfilter-walk-test", "sub"}, 0},
        {"name too long", dir_ / "root", {"a", std::string(300, 'n'), "sub"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const UniqueFd rootFd(::open(c.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(rootFd);
        const FolderChain chain = OpenFolderChain(rootFd.get(), c.chain);
        EXPECT_FALSE(chain.fd);
        EXPECT_EQ(chain.status, WalkStatus::kFailed);

        // The reason is the one the system gives for that folder.
        fs::path probe = c.root;
        for (size_t i = 0; i <= c.failing; ++i) probe /= c.chain[i];
        const int made = ::mkdir(probe.c_str(), 0755);
        const int error = errno;
        ASSERT_NE(made, 0) << "the system made " << probe;
        const std::string names = "folder '" + c.chain[c.failing] + "': " + std::strerror(error);
        EXPECT_TRUE(chain.why.starts_with("cannot ") && chain.why.ends_with(names)) << chain.why;
    }
}

}  // namespace
