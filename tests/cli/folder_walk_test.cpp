// The folder walk below the target folder: folders created as needed,
// and no write ever reached through a link or past a file.
#include "cli/files/folder_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cli/files/unique_fd.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;
using cli::files::OpenFolderChain;
using cli::files::UniqueFd;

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
    std::string why;
    // Only the folders: the last component is the file's name.
    UniqueFd fd = OpenFolderChain(root_.get(), std::span(path).first(3), &why);
    Mark(fd, "here");
    EXPECT_TRUE(fs::exists(dir_ / "root" / "a" / "b" / "c" / "here"));
    EXPECT_FALSE(fs::exists(dir_ / "root" / "a" / "b" / "c" / "file.txt"));

    // Again, with the chain there and one more folder to make.
    const std::vector<std::string> deeper = {"a", "b", "d"};
    fd = OpenFolderChain(root_.get(), deeper, &why);
    Mark(fd, "there");
    EXPECT_TRUE(fs::exists(dir_ / "root" / "a" / "b" / "d" / "there"));

    fd = OpenFolderChain(root_.get(), {}, &why);
    Mark(fd, "top");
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
        std::string why;
        const UniqueFd fd = OpenFolderChain(rootFd.get(), c.chain, &why);
        EXPECT_FALSE(fd);
        EXPECT_NE(why.find(std::string("'") + c.blocked + "' is not a folder"), std::string::npos) << why;
        EXPECT_NE(why.find("links are not followed"), std::string::npos) << why;
        // Nothing was made through the link.
        EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    }
}

}  // namespace
