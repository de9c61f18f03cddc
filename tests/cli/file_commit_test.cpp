// Files committed whole under their final names: what a reader of the
// folder sees while a file is written, after a failure, and when something
// already holds the name.
#include "cli/files/file_commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "cli/files/dos_time.h"
#include "cli/files/unique_fd.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;
using cli::files::CommitFile;
using cli::files::CommitResult;
using cli::files::CommitStatus;
using cli::files::CommitTarget;
using cli::files::UniqueFd;

bool WriteAll(int fd, const std::string& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The two ways a file is committed: a new name (an unnamed file linked into
// place) and a replacement (a temporary name renamed over the old file).
const struct CommitPath {
    const char* what;
    std::optional<std::string> before;  // the file already under the name
} kPaths[] = {
    {"new name", std::nullopt},
    {"replacement", "the old bytes"},
};

class FileCommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder_);
    }
    CommitTarget Target(bool replace) const { return {folder_.get(), "out.bin", "shown/out.bin", replace, {}}; }
    fs::path File() const { return dir_ / "out.bin"; }
    // Every name in the folder.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path()))
            names.insert(entry.path().filename().string());
        return names;
    }
    // The names in the folder other than the file's own.
    std::set<std::string> Others() const {
        std::set<std::string> names = Names();
        names.erase("out.bin");
        return names;
    }

    rt::ScratchDir dir_;
    UniqueFd folder_;
};

// The local time zone set to `zone` while the object lives.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<std::string> old_;
};

TEST_F(FileCommitTest, FileTakesTheNameOnlyWhenWholeWithItsTime) {
    // Five hours east of UTC, where reading the stamp as local time shows.
    const ScopedZone east("EAST-5");
    // 2021-03-04 05:06:08, its seconds halved.
    const uint32_t stamp = (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u;
    using namespace std::chrono;
    const sys_seconds expected = sys_days{year{2021} / 3 / 4} + hours{5} + minutes{6} + seconds{8};
    const std::string bytes(100000, 'x');
    for (const CommitPath& path : kPaths) {
        SCOPED_TRACE(path.what);
        if (path.before) rt::WriteFile(File(), *path.before);
        CommitTarget target = Target(path.before.has_value());
        target.modified = cli::files::TimeOfDosStamp(stamp);

        const CommitResult result = CommitFile(target, [&](int fd) {
            if (!WriteAll(fd, bytes.substr(0, 500))) return false;
            // Half written: the name shows nothing new yet.
            if (path.before) {
                EXPECT_EQ(rt::ReadFile(File()), *path.before);
                const std::set<std::string> others = Others();
                EXPECT_EQ(others.size(), 1u);
                for (const std::string& other : others) {
                    EXPECT_TRUE(other.starts_with(".arcfilter-") && other.ends_with(".tmp")) << other;
                }
            } else {
                EXPECT_TRUE(Names().empty()) << "an unnamed file is not in the folder";
            }
            return WriteAll(fd, bytes.substr(500));
        });

        EXPECT_EQ(result.status, CommitStatus::kDone) << result.message;
        EXPECT_EQ(rt::ReadFile(File()), bytes);
        EXPECT_EQ(Names(), std::set<std::string>{"out.bin"});
        struct stat info {};
        ASSERT_EQ(::stat(File().c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec, expected.time_since_epoch().count());
        EXPECT_EQ(info.st_mtim.tv_nsec, 0);
        fs::remove(File());
    }
}

TEST_F(FileCommitTest, FailedFillLeavesNothingBehind) {
    for (const CommitPath& path : kPaths) {
        SCOPED_TRACE(path.what);
        if (path.before) rt::WriteFile(File(), *path.before);
        const CommitResult result = CommitFile(Target(path.before.has_value()), [](int fd) {
            EXPECT_TRUE(WriteAll(fd, "part of it"));
            return false;
        });
        EXPECT_EQ(result.status, CommitStatus::kFillFailed);
        EXPECT_TRUE(result.message.empty()) << result.message;
        EXPECT_TRUE(Others().empty()) << "no temporary file is left";
        if (path.before) {
            EXPECT_EQ(rt::ReadFile(File()), *path.before);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(File())));
        }
        fs::remove(File());
    }
}

TEST_F(FileCommitTest, WhatHoldsTheNameIsKeptUnlessItIsAFileToReplace) {
    const fs::path outside = dir_ / "outside";
    fs::create_directory(outside);
    rt::WriteFile(outside / "target", "not ours");
    const struct {
        const char* what;
        void (*plant)(const fs::path& file, const fs::path& outside);
        bool replace;
        CommitStatus status;
        const char* message;
    } cases[] = {
        {"file", [](const fs::path& f, const fs::path&) { rt::WriteFile(f, "mine"); }, false, CommitStatus::kRefused,
         "shown/out.bin: exists; use --force to replace it"},
        {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, false, CommitStatus::kRefused,
         "shown/out.bin: a folder is in the way"},
        {"folder, replacing", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, true,
         CommitStatus::kRefused, "shown/out.bin: a folder is in the way"},
        {"link to a file", [](const fs::path& f, const fs::path& o) { fs::create_symlink(o / "target", f); }, false,
         CommitStatus::kRefused, "shown/out.bin: exists; use --force to replace it"},
        {"link to a file, replacing", [](const fs::path& f, const fs::path& o) { fs::create_symlink(o / "target", f); },
         true, CommitStatus::kDone, ""},
        {"link to a folder, replacing",
         [](const fs::path& f, const fs::path& o) { fs::create_directory_symlink(o, f); }, true, CommitStatus::kDone,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant(File(), outside);
        const fs::file_status before = fs::symlink_status(File());
        bool filled = false;
        const CommitResult result = CommitFile(Target(c.replace), [&](int fd) {
            filled = true;
            return WriteAll(fd, "new bytes");
        });
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(filled, c.status == CommitStatus::kDone) << "the fill runs only when the file is committed";
        if (c.status == CommitStatus::kDone) {
            // The link itself is replaced; what it pointed to is untouched.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(File())));
            EXPECT_EQ(rt::ReadFile(File()), "new bytes");
        } else {
            EXPECT_EQ(fs::symlink_status(File()).type(), before.type());
            if (fs::is_regular_file(before)) {
                EXPECT_EQ(rt::ReadFile(File()), "mine");
            }
        }
        EXPECT_EQ(Others(), std::set<std::string>{"outside"});
        EXPECT_EQ(rt::ReadFile(outside / "target"), "not ours");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        fs::remove_all(File());
    }
}

TEST_F(FileCommitTest, NameTakenWhileFillingIsNotReplaced) {
    const CommitResult result = CommitFile(Target(false), [&](int fd) {
        rt::WriteFile(File(), "came first");
        return WriteAll(fd, "came second");
    });
    EXPECT_EQ(result.status, CommitStatus::kRefused);
    EXPECT_EQ(result.message, "shown/out.bin: exists; use --force to replace it");
    EXPECT_EQ(rt::ReadFile(File()), "came first");
    EXPECT_EQ(Names(), std::set<std::string>{"out.bin"});
}

}  // namespace
