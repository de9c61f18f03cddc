// Passwords for encrypted 7z archives as the command takes them: from a
// file's first line, from ARCFILTER_PASSWORD, from a prompt on the terminal
// that does not echo; a missing or wrong password, and damage in encrypted
// data, fail with exit 6 and leave nothing under an entry's name; a
// listing of names in the clear needs no password.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tools.h"

namespace rt {
namespace {

constexpr const char* kPassword = "SECRET p\xc3\xa4ss";

class PasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
        files_ = {{"a.txt", TextBytes(70000, 1)}, {"b.bin", NoiseBytes(20000, 2)}, {"c.txt", TextBytes(300, 3)}};
        for (const auto& [name, bytes] : files_) WriteFile(dir_ / "src" / name, bytes);
        for (const auto& [archive, solid] : {std::pair{"solid.7z", "-ms=on"}, std::pair{"apart.7z", "-ms=off"}}) {
            ASSERT_EQ(RunTool({"7zz", "a", "-bso0", std::string("-p") + kPassword, solid, "../" + std::string(archive),
                               "a.txt", "b.bin", "c.txt"},
                              dir_ / "src")
                          .exitCode,
                      0);
        }
    }
    // The command with ARCFILTER_PASSWORD as `variable` (unset when null).
    RunResult Arcfilter(const std::vector<std::string>& args, const char* variable = nullptr) {
        std::vector<std::string> argv = {"env", "-u", "ARCFILTER_PASSWORD"};
        if (variable != nullptr) argv.push_back(std::string("ARCFILTER_PASSWORD=") + variable);
        argv.push_back((BinDir() / "arcfilter").string());
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv, dir_.path());
    }
    void ExpectExtracted(const fs::path& folder) { EXPECT_EQ(TreeFiles(folder), files_); }
    void ExpectNothingIn(const fs::path& folder) {
        EXPECT_TRUE(TreeFiles(folder).empty());
        EXPECT_TRUE(TemporaryNamesIn(folder).empty());
    }

    ScratchDir dir_;
    std::map<std::string, std::string> files_;
};

TEST_F(PasswordTest, EachSourceExtractsEveryEntry) {
    WriteFile(dir_ / "pw", std::string(kPassword) + "\nsecond line\n");
    WriteFile(dir_ / "pw-crlf", std::string(kPassword) + "\r\n");
    WriteFile(dir_ / "pw-bare", kPassword);
    WriteFile(dir_ / "pw-wrong", "wrong\n");
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* variable;
    } cases[] = {
        {"file", {"--password-file", "pw"}, nullptr},
        {"file with CR LF", {"--password-file", "pw-crlf"}, nullptr},
        {"file without a line end", {"--password-file", "pw-bare"}, nullptr},
        {"environment", {}, kPassword},
        {"the file before the environment", {"--password-file", "pw"}, "wrong"},
    };
    for (const char* archive : {"solid.7z", "apart.7z"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(archive) + ": " + c.name);
            const fs::path out = dir_ / "out" / c.name / archive;
            std::vector<std::string> args = {"extract", archive, "--all", "-q", "-d", out.string()};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const RunResult run = Arcfilter(args, c.variable);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            ExpectExtracted(out);
        }
    }
    // One entry to standard output, and the environment's wrong one is not used.
    const RunResult one = Arcfilter({"extract", "solid.7z", "3", "--stdout", "--password-file", "pw"}, "wrong");
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_TRUE(one.out == files_.at("c.txt"));
}

TEST_F(PasswordTest, MissingOrWrongPasswordFailsWithExit6AndWritesNothing) {
    WriteFile(dir_ / "pw-wrong", "SECRET\n");
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* variable;
        const char* says;
    } cases[] = {
        // Standard input is not a terminal: no prompt.
        {"none", {}, nullptr, "no password was given"},
        {"an empty variable", {}, "", "no password was given"},
        {"wrong in the environment", {}, "secret", "wrong password?"},
        {"wrong in the file", {"--password-file", "pw-wrong"}, kPassword, "wrong password?"},
    };
    for (const char* archive : {"solid.7z", "apart.7z"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(archive) + ": " + c.name);
            const fs::path out = dir_ / "out" / c.name / archive;
            std::vector<std::string> args = {"extract", archive, "--all", "-q", "-d", out.string()};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const RunResult run = Arcfilter(args, c.variable);
            EXPECT_EQ(run.exitCode, 6) << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            ExpectNothingIn(out);
            std::vector<std::string> singleArgs = {"extract", archive, "1", "-o", (out / "one").string()};
            singleArgs.insert(singleArgs.end(), c.options.begin(), c.options.end());
            const RunResult single = Arcfilter(singleArgs, c.variable);
            EXPECT_EQ(single.exitCode, 6) << single.err;
            EXPECT_FALSE(fs::exists(out / "one"));
        }
    }
}

TEST_F(PasswordTest, UnreadablePasswordFileIsNamed) {
    const RunResult run = Arcfilter({"extract", "solid.7z", "--all", "-d", "out", "--password-file", "missing"});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(run.err.find("password file 'missing'"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(PasswordTest, ListingNamesInTheClearNeedsNoPassword) {
    const RunResult run = Arcfilter({"list", "--csv", "solid.7z"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const auto& [name, bytes] : files_) EXPECT_NE(run.out.find(name), std::string::npos) << run.out;
}

TEST_F(PasswordTest, DamagedEncryptedDataIsNotSuccess) {
    std::string bytes = ReadFile(dir_ / "apart.7z");
    // Inside the first folder's packed data, which follows the start header.
    bytes[32 + 100] = static_cast<char>(bytes[32 + 100] ^ 0x10);
    WriteFile(dir_ / "damaged.7z", bytes);
    const RunResult run = Arcfilter({"extract", "damaged.7z", "--all", "-q", "-d", "out"}, kPassword);
    EXPECT_EQ(run.exitCode, 6) << run.err;
    EXPECT_NE(run.err.find("a.txt"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "out" / "a.txt"));
    // The other folders are whole.
    EXPECT_EQ(ReadFile(dir_ / "out" / "b.bin"), files_.at("b.bin"));
    EXPECT_EQ(ReadFile(dir_ / "out" / "c.txt"), files_.at("c.txt"));
}

// The prompt: the command on a terminal of its own, the password typed at
// it and not echoed back.
TEST_F(PasswordTest, PromptOnTheTerminalDoesNotEcho) {
    const std::string command = (BinDir() / "arcfilter").string();
    const std::string out = (dir_ / "out").string();
    const std::string archive = (dir_ / "solid.7z").string();
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::unsetenv("ARCFILTER_PASSWORD");
        ::execl(command.c_str(), command.c_str(), "extract", archive.c_str(), "--all", "-q", "-d", out.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    bool typed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "no end; seen: " << seen;
            break;
        }
        if (::poll(&ready, 1, 200) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // the terminal's other end closed: the command ended
        seen.append(buffer, static_cast<size_t>(n));
        if (!typed && seen.find("password") != std::string::npos) {
            typed = true;
            const std::string line = std::string(kPassword) + "\n";
            ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
    }
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(typed) << seen;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    EXPECT_EQ(seen.find("SECRET"), std::string::npos) << seen;
    ExpectExtracted(dir_ / "out");
}

}  // namespace
}  // namespace rt
