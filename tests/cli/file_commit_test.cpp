// Files committed whole under their final names: what a reader of the
// folder sees while a file is written, after a failure, after a signal
// that ends the process, and when something already holds the name (a
// fifo or a device is written into, never replaced).
#include "cli/files/file_commit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/listing_output.h"
#include "cli/files/dos_time.h"
#include "cli/files/signal_cleanup.h"
#include "cli/files/unique_fd.h"
#include "scoped_umask.h"
#include "tools.h"

namespace {

// Waits in the forked child for the signal that ends it. Under
// ThreadSanitizer a signal reaches the handler only when the thread it
// came to leaves a call that ThreadSanitizer intercepts: one that comes as
// pause() begins is held for ever, and so is one that comes to a thread
// waiting in join(). Each short sleep is such a call.
[[noreturn]] void AwaitTheSignal() {
    for (;;) ::usleep(1000);
}

namespace fs = std::filesystem;
using cli::files::CommitFile;
using cli::files::CommitRepeatableFill;
using cli::files::CommitResult;
using cli::files::CommitStatus;
using cli::files::CommitTarget;
using cli::files::UniqueFd;

// One call and no loop: a short count is a failure just like -1, so a fill that returns this
// result reports anything less than a full write. The size is cast to the signed type so that -1
// is compared as it is.
bool WriteAll(int fd, const std::string& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The ways a file is committed: a new name or a replacement, each through
// an unnamed file (linked into place, or linked under a temporary name and
// renamed over the old file at once) or, where the file system has no
// unnamed files, through a temporary name renamed into place.
const struct CommitPath {
    const char* what;
    std::optional<std::string> before;  // the file already under the name
    // Handed on by Target(path), and also the switch for what the folder may show during the fill:
    // no extra name when true, exactly one when false.
    bool unnamedFiles;
} kPaths[] = {
    {"new name", std::nullopt, true},
    {"replacement", "the old bytes", true},
    {"new name, no unnamed files", std::nullopt, false},
    {"replacement, no unnamed files", "the old bytes", false},
};

// The two commits, which give the same results: CommitFile looks at the
// name before the fill, CommitRepeatableFill only when linking fails (and
// may then run the fill again).
const struct Commit {
    const char* what;
    CommitResult (*commit)(const CommitTarget&, const cli::files::Fill&);
    // Sets the number of fills expected when the commit is refused: none where the name is looked
    // at first, one where the refusal comes only after the bytes are written.
    bool looksFirst;
} kCommits[] = {
    {"CommitFile", &CommitFile, true},
    {"CommitRepeatableFill", &CommitRepeatableFill, false},
};

// Each test gets a new object, and so its own scratch folder with an open descriptor on it.
// Commits go through the descriptor and a bare name, while the checks go through paths, so the two
// views of the folder are compared with each other.
class FileCommitTest : public ::testing::Test {
protected:
    // O_CLOEXEC closes the descriptor on exec, not on fork, so the forked children of the signal
    // tests can go on committing through it. A failed assertion here keeps the test body from
    // running.
    void SetUp() override {
        folder_ = UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder_);
    }
    // The name is relative to folderFd, and `shown` differs from it, so a message that begins with
    // "shown/out.bin" can only have been built from `shown`. Fields not set here keep the defaults
    // of CommitTarget.
    CommitTarget Target(bool replace) const {
        CommitTarget target;
        target.folderFd = folder_.get();
        target.name = "out.bin";
        target.shown = "shown/out.bin";
        target.replace = replace;
        return target;
    }
    // Replacing is allowed exactly when the path starts with an old file. The caller must still
    // write that file itself, as this only describes the commit.
    CommitTarget Target(const CommitPath& path) const {
        CommitTarget target = Target(path.before.has_value());
        target.unnamedFiles = path.unnamedFiles;
        return target;
    }
    fs::path File() const { return dir_ / "out.bin"; }
    // Every name in the folder.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        // The iterator leaves out "." and ".." but does list other names that start with a dot, so
        // temporary names such as ".arcfilter-….tmp" are seen.
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path()))
            names.insert(entry.path().filename().string());
        return names;
    }
    // The names in the folder other than the file's own.
    std::set<std::string> Others() const {
        // Erasing a name that is not in the set does nothing, so this also works before the file
        // exists.
        std::set<std::string> names = Names();
        names.erase("out.bin");
        return names;
    }

    rt::ScratchDir dir_;
    // Declared after dir_ and so destroyed before it: the descriptor is closed by the time the
    // scratch folder's object goes.
    UniqueFd folder_;
};

// The local time zone set to `zone` while the object lives.
class ScopedZone {
public:
    // The environment belongs to the whole process and the C library keeps its own reading of TZ,
    // so tzset must follow the change here and again in the destructor.
    explicit ScopedZone(const char* zone) {
        // Copied into a string because setenv may invalidate the pointer getenv gave. With TZ
        // unset old_ stays empty, and the destructor then unsets the variable instead of leaving
        // an empty value, which would mean something else.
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
    // A copy would put the old zone back a second time, possibly while another object still relies
    // on its own.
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
    for (const Commit& commit : kCommits) {
        for (const CommitPath& path : kPaths) {
            SCOPED_TRACE(std::string(commit.what) + ", " + path.what);
            if (path.before) rt::WriteFile(File(), *path.before);
            CommitTarget target = Target(path);
            target.modified = cli::files::TimeOfDosStamp(stamp, cli::files::StampZone::kUtc);

            const CommitResult result = commit.commit(target, [&](int fd) {
                if (!WriteAll(fd, bytes.substr(0, 500))) return false;
                // Half written: the name shows nothing new yet.
                if (path.before) {
                    EXPECT_EQ(rt::ReadFile(File()), *path.before);
                }
                EXPECT_EQ(fs::exists(File()), path.before.has_value());
                const std::set<std::string> others = Others();
                if (path.unnamedFiles) {
                    EXPECT_TRUE(others.empty()) << "an unnamed file is not in the folder";
                } else {
                    EXPECT_EQ(others.size(), 1u);
                    for (const std::string& other : others) {
                        EXPECT_TRUE(other.starts_with(".arcfilter-") && other.ends_with(".tmp")) << other;
                    }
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
}

TEST_F(FileCommitTest, FailedFillLeavesNothingBehind) {
    for (const Commit& commit : kCommits) {
        for (const CommitPath& path : kPaths) {
            SCOPED_TRACE(std::string(commit.what) + ", " + path.what);
            if (path.before) rt::WriteFile(File(), *path.before);
            const CommitResult result = commit.commit(Target(path), [](int fd) {
                EXPECT_TRUE(WriteAll(fd, "part of it"));
                return false;
            });
            EXPECT_EQ(result.status, CommitStatus::kFillFailed);
            // When the fill returns false the commit adds no words of its own; the status alone
            // tells the caller.
            EXPECT_TRUE(result.message.empty()) << result.message;
            EXPECT_TRUE(Others().empty()) << "no temporary file is left";
            if (path.before) {
                EXPECT_EQ(rt::ReadFile(File()), *path.before);
            } else {
                // symlink_status looks at the name itself, so even a link that points nowhere
                // would count as something left behind.
                EXPECT_FALSE(fs::exists(fs::symlink_status(File())));
            }
            // Removing a name that does not exist returns false and does not throw, so one line
            // serves both the new names and the replacements.
            fs::remove(File());
        }
    }
}

TEST_F(FileCommitTest, WhatHoldsTheNameIsKeptUnlessItIsAFileToReplace) {
    // The folder lies inside dir_, which is why the check on the other names expects "outside" and
    // not an empty set.
    const fs::path outside = dir_ / "outside";
    fs::create_directory(outside);
    rt::WriteFile(outside / "target", "not ours");
    const struct {
        const char* what;
        // The lambdas in the table capture nothing and so convert to plain function pointers; the
        // paths they need come in as arguments.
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
    for (const Commit& commit : kCommits) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(commit.what) + ", " + c.what);
            c.plant(File(), outside);
            // Taken without following links, so for a planted link the type is that of the link. A
            // refused commit must leave the same type under the name.
            const fs::file_status before = fs::symlink_status(File());
            int fills = 0;
            const CommitResult result = commit.commit(Target(c.replace), [&](int fd) {
                ++fills;
                return WriteAll(fd, "new bytes");
            });
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.message, c.message);
            if (commit.looksFirst) {
                EXPECT_EQ(fills, c.status == CommitStatus::kDone ? 1 : 0)
                    << "the fill runs only when the file is committed";
            } else {
                // CommitRepeatableFill learns of the obstacle only when linking fails, so one fill
                // has run even when the answer is a refusal. A count of 2 would mean that it
                // filled again for a name it could have settled with the first file.
                EXPECT_EQ(fills, 1) << "the file filled first is the one committed or dropped";
            }
            if (c.status == CommitStatus::kDone) {
                // The link itself is replaced; what it pointed to is untouched.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(File())));
                EXPECT_EQ(rt::ReadFile(File()), "new bytes");
            } else {
                EXPECT_EQ(fs::symlink_status(File()).type(), before.type());
                // True only for the plain file case: folders are not regular files, and a link
                // reports itself and not its target.
                if (fs::is_regular_file(before)) {
                    EXPECT_EQ(rt::ReadFile(File()), "mine");
                }
            }
            EXPECT_EQ(Others(), std::set<std::string>{"outside"});
            EXPECT_EQ(rt::ReadFile(outside / "target"), "not ours");
            // Counts the entries of the folder that the folder link points to. It holds "target"
            // alone; a commit that followed the link and wrote inside would make it 2.
            EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
            // Takes files, folders and links alike, and removes a link without following it, so
            // "outside" and its target survive for the next case.
            fs::remove_all(File());
        }
    }
}

TEST_F(FileCommitTest, NameTakenWhileFillingIsNotReplaced) {
    const CommitResult result = CommitFile(Target(false), [&](int fd) {
        // The file appears from within the fill, after CommitFile has looked and found the name
        // free. Only the final step can notice it, so that step must fail on a taken name and not
        // overwrite it.
        rt::WriteFile(File(), "came first");
        return WriteAll(fd, "came second");
    });
    EXPECT_EQ(result.status, CommitStatus::kRefused);
    EXPECT_EQ(result.message, "shown/out.bin: exists; use --force to replace it");
    EXPECT_EQ(rt::ReadFile(File()), "came first");
    // The file that lost the race is dropped together with any temporary name it had.
    EXPECT_EQ(Names(), std::set<std::string>{"out.bin"});
}

TEST_F(FileCommitTest, NewFileTakesTheStoredBitsMaskedByTheUmask) {
    const ScopedUmask mask(027);
    // The expected bits are the stored ones without set-user-ID, set-group-ID and sticky, less the
    // umask. 04755 loses its leading 4 to give 0755, and 027 takes that to 0750; 02711 becomes
    // 0711 and then 0710.
    const struct {
        mode_t stored;
        mode_t expected;
    } cases[] = {
        {0644, 0640}, {0750, 0750}, {04755, 0750}, {02711, 0710}, {01777, 0750}, {0400, 0400}, {0, 0},
    };
    for (const CommitPath& path : kPaths) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, stored {:o}", path.what, c.stored));
            // The old file is given 0600, a value that none of the cases expects, so a replacement
            // that kept the old file's bits would be caught.
            if (path.before) {
                rt::WriteFile(File(), *path.before);
                ::chmod(File().c_str(), 0600);
            }
            CommitTarget target = Target(path);
            target.mode = c.stored;
            // Bits without the owner's write permission do not stop the fill.
            const CommitResult result = CommitFile(target, [](int fd) { return WriteAll(fd, "bytes"); });
            EXPECT_EQ(result.status, CommitStatus::kDone) << result.message;
            struct stat info {};
            ASSERT_EQ(::lstat(File().c_str(), &info), 0);
            // The mask 07777 keeps the three special bits in the comparison, so a set-user-ID bit
            // that got through would show.
            EXPECT_EQ(info.st_mode & 07777, c.expected);
            ::chmod(File().c_str(), 0600);
            // Readable because the bits were just set to 0600; with stored bits of 0 an ordinary
            // owner could not open the file.
            EXPECT_EQ(rt::ReadFile(File()), "bytes");
            fs::remove(File());
        }
    }
}

TEST_F(FileCommitTest, FifoOrCharacterDeviceIsWrittenIntoAndNeverReplaced) {
    const rt::ScratchDir devices;
    const fs::path device = rt::NullDevice(devices.path());
    const struct {
        const char* what;
        bool fifo;  // else the character device
        bool replace;
    } cases[] = {
        {"fifo", true, false},
        {"fifo, replacing", true, true},
        {"character device", false, false},
        {"character device, replacing", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = c.fifo ? File() : device;
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(target.c_str(), 0640), 0);
        }
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        // A reader that is there before the writer, and reads once it is gone.
        UniqueFd reader;
        // With O_NONBLOCK the read end opens at once though no writer exists yet. It has to be
        // open before the commit: a blocking open for writing waits for a reader, and a
        // non-blocking one fails without one. It also keeps the bytes in the pipe after the writer
        // closes.
        if (c.fifo) reader.reset(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));

        // The character device is not in the fixture's folder, so the commit gets a descriptor on
        // whichever folder holds the target of this case.
        const UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        CommitTarget commit = Target(c.replace);
        commit.folderFd = folder.get();
        commit.name = target.filename().string();
        commit.writeIntoDevices = true;
        // The bits and the time are there to be ignored. The time is one day after the epoch,
        // which no write made now could leave, so finding it afterwards would mean that it was
        // applied to the node.
        commit.mode = 0777;
        commit.modified = timespec{86400, 0};
        bool filled = false;
        const CommitResult result = CommitFile(commit, [&](int fd) {
            filled = true;
            return WriteAll(fd, "streamed bytes");
        });
        EXPECT_EQ(result.status, CommitStatus::kDone) << result.message;
        EXPECT_TRUE(filled);

        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        // The inode number stays the same when the node is opened and written, and would change if
        // a new file were renamed over it.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same node, not a new file";
        EXPECT_EQ(after.st_mode, before.st_mode) << "neither the type nor the bits change";
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_NE(after.st_mtim.tv_sec, 86400) << "the entry's time is not given";
        if (c.fifo) {
            char bytes[64] = {};
            // The 14 bytes are the length of "streamed bytes". The buffer starts as zeros, so the
            // text compared below is terminated although the writer sends no terminator.
            EXPECT_EQ(::read(reader.get(), bytes, sizeof bytes), 14);
            EXPECT_STREQ(bytes, "streamed bytes");
            // mkfifo fails on an existing name, so the fifo must go before the next fifo case.
            fs::remove(target);
        }
        EXPECT_EQ(rt::TemporaryNamesIn(target.parent_path()), std::set<std::string>{});
    }
}

TEST_F(FileCommitTest, WithoutWritingIntoDevicesAFifoIsAFileAndASocketIsRefused) {
    // Below an extraction folder a fifo is a file like any other.
    ASSERT_EQ(::mkfifo(File().c_str(), 0644), 0);
    EXPECT_EQ(CommitFile(Target(false), [](int) { return true; }).status, CommitStatus::kRefused);
    CommitResult result = CommitFile(Target(true), [](int fd) { return WriteAll(fd, "a file now"); });
    EXPECT_EQ(result.status, CommitStatus::kDone) << result.message;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(File())));
    EXPECT_EQ(rt::ReadFile(File()), "a file now");
    fs::remove(File());

    // A socket cannot be written into; it is in the way.
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(File().string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, File().c_str());
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    for (const bool replace : {false, true}) {
        CommitTarget target = Target(replace);
        target.writeIntoDevices = true;
        bool filled = false;
        result = CommitFile(target, [&](int) { return filled = true; });
        EXPECT_EQ(result.status, CommitStatus::kRefused);
        EXPECT_EQ(result.message, "shown/out.bin: a socket is in the way");
        EXPECT_FALSE(filled);
        EXPECT_TRUE(fs::is_socket(fs::symlink_status(File())));
    }
    // Nor through a link to it, as /dev/stdout leads to a service's socket:
    // the link is not replaced by a file either.
    const fs::path link = File().parent_path() / "link";
    fs::create_symlink(File(), link);
    for (const bool replace : {false, true}) {
        CommitTarget target = Target(replace);
        target.name = "link";
        target.writeIntoDevices = true;
        bool filled = false;
        result = CommitFile(target, [&](int) { return filled = true; });
        EXPECT_EQ(result.status, CommitStatus::kRefused) << result.message;
        EXPECT_EQ(result.message, "shown/out.bin: a socket is in the way");
        EXPECT_FALSE(filled);
        EXPECT_TRUE(fs::is_symlink(link));
    }
}

// A replacement killed part way by SIGINT or SIGTERM: the process dies of
// that signal, the old file is whole under its name, and no other name is
// left in the folder, whichever way the file was being written.
TEST_F(FileCommitTest, TerminatingSignalLeavesTheOldFileAndNoTemporaryName) {
    for (const CommitPath& path : kPaths) {
        if (!path.before) continue;
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(fmt::format("{}, {}", path.what, ::strsignal(signal)));
            rt::WriteFile(File(), *path.before);
            int halfway[2];
            ASSERT_EQ(::pipe(halfway), 0);
            const CommitTarget target = Target(path);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(halfway[0]);
                CommitFile(target, [&](int fd) {
                    if (!WriteAll(fd, std::string(100000, 'n'))) ::_exit(2);
                    if (::write(halfway[1], "w", 1) != 1) ::_exit(2);
                    AwaitTheSignal();
                    return true;
                });
                ::_exit(3);  // the signal should have ended the process
            }
            ::close(halfway[1]);
            char note = 0;
            ASSERT_EQ(::read(halfway[0], &note, 1), 1) << "the child did not start writing";
            ::close(halfway[0]);
            ASSERT_EQ(::kill(child, signal), 0);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
            EXPECT_EQ(rt::ReadFile(File()), *path.before);
            EXPECT_EQ(Others(), std::set<std::string>{});
            fs::remove(File());
        }
    }
}

// Files written through temporary names by several threads at once, the
// process ended by a signal while each is part way: every thread's
// temporary name goes, whichever thread the signal reaches.
TEST_F(FileCommitTest, TerminatingSignalRemovesTheTemporaryNameOfEveryThread) {
    constexpr int kThreads = 4;
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(::strsignal(signal));
        int halfway[2];
        ASSERT_EQ(::pipe(halfway), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(halfway[0]);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] {
                    CommitTarget target = Target(false);
                    target.name = "out" + std::to_string(i);
                    target.unnamedFiles = false;
                    CommitFile(target, [&](int fd) {
                        if (!WriteAll(fd, "part") || ::write(halfway[1], "w", 1) != 1) ::_exit(2);
                        AwaitTheSignal();
                        return true;
                    });
                });
            }
            AwaitTheSignal();
        }
        ::close(halfway[1]);
        for (int i = 0; i < kThreads; ++i) {
            char note = 0;
            ASSERT_EQ(::read(halfway[0], &note, 1), 1) << "a thread did not start writing";
        }
        ::close(halfway[0]);
        EXPECT_EQ(rt::TemporaryNamesIn(dir_.path()).size(), size_t{kThreads});
        ASSERT_EQ(::kill(child, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        EXPECT_EQ(Names(), std::set<std::string>{});
    }
}

// Threads replacing files over and over, through an unnamed file or a
// temporary name, when a terminating signal comes: whatever moment it
// comes at, no temporary name is left.
TEST_F(FileCommitTest, TerminatingSignalAtAnyMomentOfBusyReplacementsLeavesNoTemporaryName) {
    constexpr int kThreads = 4;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(started[0]);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] {
                    CommitTarget target = Target(true);
                    target.name = "out" + std::to_string(i);
                    target.unnamedFiles = i % 2 == 0;
                    rt::WriteFile(dir_ / target.name, "old");
                    if (::write(started[1], "s", 1) != 1) ::_exit(2);
                    for (;;) CommitFile(target, [](int fd) { return WriteAll(fd, "new bytes"); });
                });
            }
            AwaitTheSignal();
        }
        ::close(started[1]);
        for (int i = 0; i < kThreads; ++i) {
            char note = 0;
            ASSERT_EQ(::read(started[0], &note, 1), 1);
        }
        ::close(started[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 97 * round));
        ASSERT_EQ(::kill(child, round % 2 == 0 ? SIGTERM : SIGINT), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(rt::TemporaryNamesIn(dir_.path()), std::set<std::string>{});
        for (const std::string& name : Names()) fs::remove(dir_ / name);
    }
}

// The end the command gives itself when the reader of its output went
// away (SIGPIPE) removes an armed temporary name first, as a terminating
// signal's handler does.
TEST(SignalCleanup, EndForAClosedPipeRemovesArmedTemporaryNames) {
    const rt::ScratchDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_IGN);  // as the command has it
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        cli::files::TemporaryNameCleanup cleanup;
        {
            const cli::files::HeldSignals held;
            cleanup.Arm(folder, ".arcfilter-0123456789abcdef.tmp");
            if (::openat(folder, ".arcfilter-0123456789abcdef.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) < 0)
                ::_exit(2);
            cleanup.Made();
        }
        cli::EndForClosedPipe();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    EXPECT_EQ(rt::TemporaryNamesIn(dir.path()), std::set<std::string>{});
}

}  // namespace
