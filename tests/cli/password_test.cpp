// Passwords for encrypted 7z archives as the command takes them: from a
// file's first line, from ARCFILTER_PASSWORD, from a prompt on the terminal
// that does not echo; a missing or wrong password, and damage in encrypted
// data, fail with exit 6 and leave nothing under an entry's name; a
// listing of names in the clear needs no password, and one of encrypted
// names lists as the same archive with names in the clear.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "command_under_test.h"
#include "tools.h"

extern char** environ;

namespace rt {
namespace {

constexpr const char* kPassword = "SECRET p\xc3\xa4ss";

class PasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
        files_ = {{"a.txt", TextBytes(70000, 1)}, {"b.bin", NoiseBytes(20000, 2)}, {"c.txt", TextBytes(300, 3)}};
        for (const auto& [name, bytes] : files_) WriteFile(dir_ / "src" / name, bytes);
        const struct {
            const char* archive;
            std::vector<std::string> switches;
        } made[] = {{"solid.7z", {"-ms=on"}},
                    {"apart.7z", {"-ms=off"}},
                    {"names.7z", {"-ms=on", "-mhe=on"}},
                    // Nothing to decompress: a wrong key shows only in the CRC.
                    {"stored.7z", {"-m0=Copy"}}};
        for (const auto& m : made) {
            std::vector<std::string> args = {"7zz", "a", "-bso0", std::string("-p") + kPassword};
            args.insert(args.end(), m.switches.begin(), m.switches.end());
            args.insert(args.end(), {"../" + std::string(m.archive), "a.txt", "b.bin", "c.txt"});
            ASSERT_EQ(RunTool(args, dir_ / "src").exitCode, 0);
        }
    }
    // The command with ARCFILTER_PASSWORD as `variable` (unset when null).
    RunResult Arcfilter(const std::vector<std::string>& args, const char* variable = nullptr) {
        std::vector<std::string> argv = {"env", "-u", "ARCFILTER_PASSWORD"};
        if (variable != nullptr) argv.push_back(std::string("ARCFILTER_PASSWORD=") + variable);
        argv.push_back(Command());
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv, dir_.path());
    }
    void ExpectExtracted(const fs::path& folder) { EXPECT_EQ(TreeFiles(folder), files_); }
    void ExpectNothingIn(const fs::path& folder) {
        if (!fs::exists(folder)) return;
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
    for (const char* archive : {"solid.7z", "apart.7z", "names.7z", "stored.7z"}) {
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
    for (const char* archive : {"solid.7z", "apart.7z", "names.7z", "stored.7z"}) {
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
    // A link's target is its encrypted data, which libarchive reads along
    // with the catalogue and cannot decrypt: the header's own record lists it.
    fs::create_symlink("a.txt", dir_ / "src" / "link");
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "-snl", std::string("-p") + kPassword, "../linked.7z", "a.txt", "link"},
                      dir_ / "src")
                  .exitCode,
              0);
    const RunResult linked = Arcfilter({"list", "--csv", "linked.7z"});
    EXPECT_EQ(linked.exitCode, 0) << linked.err;
    EXPECT_NE(linked.out.find(",link"), std::string::npos) << linked.out;
    EXPECT_NE(linked.out.find(",5,"), std::string::npos) << linked.out;
    const RunResult file = Arcfilter({"extract", "linked.7z", "1", "--stdout"}, kPassword);
    EXPECT_EQ(file.exitCode, 0) << file.err;
    EXPECT_TRUE(file.out == files_.at("a.txt"));
}

// Names encrypted too (-mhe=on): listed from the header this host
// decrypts, as the same archive with names in the clear lists (folders,
// empty files and folders, sizes, times); without the password, or with a
// wrong one, nothing is listed.
TEST_F(PasswordTest, EncryptedNamesListAsNamesInTheClear) {
    const fs::path tree = dir_ / "tree";
    WriteFile(tree / "top.txt", TextBytes(5000, 4));
    WriteFile(tree / "sub" / "deeper" / "d.bin", NoiseBytes(3000, 5));
    WriteFile(tree / "sub" / "empty", "");
    fs::create_directories(tree / "nothing");
    // Enough names, which compress badly, that the packed header (over
    // 16 KiB) is unpacked on a thread of its own.
    uint32_t seed = 1;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 1103515245u + 12345u;
        char name[16];
        std::snprintf(name, sizeof name, "%08x", seed);
        WriteFile(tree / "many" / name, std::to_string(i));
    }
    for (const auto& [archive, hidden] : {std::pair{"clear.7z", false}, std::pair{"hidden.7z", true}}) {
        std::vector<std::string> args = {"7zz", "a", "-bso0", std::string("-p") + kPassword};
        if (hidden) args.push_back("-mhe=on");
        args.insert(args.end(), {(dir_ / archive).string(), "."});
        ASSERT_EQ(RunTool(args, tree).exitCode, 0);
    }
    const RunResult clear = Arcfilter({"list", "--json", "clear.7z"});
    ASSERT_EQ(clear.exitCode, 0) << clear.err;
    const RunResult hidden = Arcfilter({"list", "--json", "hidden.7z"}, kPassword);
    ASSERT_EQ(hidden.exitCode, 0) << hidden.err;
    std::string expected = clear.out;
    for (size_t at = expected.find("clear.7z"); at != std::string::npos; at = expected.find("clear.7z", at))
        expected.replace(at, 8, "hidden.7z");
    EXPECT_EQ(hidden.out, expected);
    EXPECT_NE(hidden.out.find("deeper"), std::string::npos) << hidden.out;

    const RunResult none = Arcfilter({"list", "hidden.7z"});
    EXPECT_EQ(none.exitCode, 6) << none.err;
    EXPECT_NE(none.err.find("no password was given"), std::string::npos) << none.err;
    EXPECT_EQ(none.out.find("top.txt"), std::string::npos) << none.out;
    const RunResult wrong = Arcfilter({"list", "hidden.7z"}, "not it");
    EXPECT_EQ(wrong.exitCode, 6) << wrong.err;
    EXPECT_NE(wrong.err.find("wrong password?"), std::string::npos) << wrong.err;

    const RunResult all = Arcfilter({"extract", "hidden.7z", "--all", "-q", "-d", "out"}, kPassword);
    EXPECT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(TreeFiles(dir_ / "out"), TreeFiles(tree));
    EXPECT_TRUE(fs::is_directory(dir_ / "out" / "nothing"));
}

// An inner archive whose names are encrypted, in an archive that is not:
// without the password it is named as a failure and the walk goes on.
TEST_F(PasswordTest, InnerArchiveWithoutPasswordIsNamedAndTheWalkGoesOn) {
    fs::copy_file(dir_ / "names.7z", dir_ / "src" / "inner.7z");
    ASSERT_EQ(RunTool({"7zz", "a", "-bso0", "../outer.7z", "inner.7z", "c.txt"}, dir_ / "src").exitCode, 0);
    const RunResult none = Arcfilter({"list", "--csv", "-r", "outer.7z"});
    EXPECT_EQ(none.exitCode, 6) << none.err;
    EXPECT_NE(none.err.find("inner.7z"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("no password was given"), std::string::npos) << none.err;
    EXPECT_NE(none.out.find("c.txt"), std::string::npos) << none.out;
    EXPECT_EQ(none.out.find("b.bin"), std::string::npos) << none.out;
    const RunResult given = Arcfilter({"list", "--csv", "-r", "outer.7z"}, kPassword);
    EXPECT_EQ(given.exitCode, 0) << given.err;
    EXPECT_NE(given.out.find("b.bin"), std::string::npos) << given.out;

    fs::create_directories(dir_ / "walked");
    fs::copy_file(dir_ / "outer.7z", dir_ / "walked" / "outer.7z");
    fs::copy_file(dir_ / "names.7z", dir_ / "walked" / "names.7z");
    WriteFile(dir_ / "walked" / "plain.txt", "text");
    const RunResult scan = Arcfilter({"scan", "-r", "walked"});
    EXPECT_EQ(scan.exitCode, 6) << scan.err;
    // The outer archive's two entries are counted; each archive that
    // cannot be listed is one failure.
    EXPECT_NE(scan.out.find("entries: 2\n"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("failures: 2\n"), std::string::npos) << scan.out;
    EXPECT_NE(scan.err.find("names.7z"), std::string::npos) << scan.err;
    EXPECT_NE(scan.err.find("outer.7z > inner.7z"), std::string::npos) << scan.err;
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

// Starts `words` (a program and its arguments) on a terminal of its own,
// without ARCFILTER_PASSWORD; its pid, and the terminal's other end in
// `*master`. Everything is made before the fork: the child only execs.
pid_t OnTerminal(std::vector<std::string> words, int* master) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ARCFILTER_PASSWORD=", 19) != 0) environment.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::forkpty(master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// What a terminal shows of `output`: without its control sequences (a
// Windows program's console under Wine draws each character between
// sequences that hide and show the cursor).
std::string Shown(const std::string& output) {
    std::string shown;
    for (size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
            i += 2;
            while (i < output.size() && (output[i] < 0x40 || output[i] > 0x7e)) ++i;
            continue;
        }
        shown.push_back(output[i]);
    }
    return shown;
}

// What a run on a terminal of its own showed there, and how it ended.
struct TerminalRun {
    bool typed = false;  // the prompt came, and the line was typed at it
    int status = 0;      // as waitpid gives it
    std::string seen;
};

// Runs `words` on a terminal of its own, types `line` and a line end when
// the prompt shows, and reads the terminal until the command ends.
TerminalRun TypeAtThePrompt(const std::vector<std::string>& words, const std::string& line) {
    TerminalRun run;
    int master = -1;
    const pid_t pid = OnTerminal(words, &master);
    if (pid < 0) {
        ADD_FAILURE() << "no terminal";
        return run;
    }
    const std::string typing = line + "\n";
    size_t written = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "no end; seen: " << run.seen;
            break;
        }
        // A long line goes in pieces while the command reads it, the
        // terminal's output read in between.
        pollfd ready{master, static_cast<short>(POLLIN | (run.typed && written < typing.size() ? POLLOUT : 0)), 0};
        if (::poll(&ready, 1, 200) <= 0) continue;
        if ((ready.revents & POLLOUT) != 0) {
            const ssize_t n = ::write(master, typing.data() + written, std::min<size_t>(512, typing.size() - written));
            if (n > 0) written += static_cast<size_t>(n);
        }
        if ((ready.revents & (POLLIN | POLLHUP)) == 0) continue;
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // the terminal's other end closed: the command ended
        run.seen.append(buffer, static_cast<size_t>(n));
        if (!run.typed && Shown(run.seen).find("password") != std::string::npos) run.typed = true;
    }
    ::close(master);
    EXPECT_EQ(::waitpid(pid, &run.status, 0), pid);
    return run;
}

// The prompt: the command on a terminal of its own, the password typed at
// it and not echoed back.
TEST_F(PasswordTest, PromptOnTheTerminalDoesNotEcho) {
    SKIP_WHERE_THE_COMMAND_CANNOT();
    // Names in the clear ask at the first entry read; encrypted names at the open.
    for (const char* name : {"solid.7z", "names.7z"}) {
        SCOPED_TRACE(name);
        const std::string out = (dir_ / "out" / name).string();
        const std::string archive = (dir_ / name).string();
        const TerminalRun run = TypeAtThePrompt({Command(), "extract", archive, "--all", "-q", "-d", out}, kPassword);
        EXPECT_TRUE(run.typed) << run.seen;
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.seen;
        EXPECT_EQ(Shown(run.seen).find("SECRET"), std::string::npos) << run.seen;
        ExpectExtracted(dir_ / "out" / name);
    }
}

// An answer longer than a password may be is refused as a password file's
// first line of that length is, never cut to a password that was not
// typed. (An answer at the limit is not tried here: the key of a password
// of 4096 bytes takes seconds to derive. The platform's test reads lines
// at its probe's limit whole.)
TEST_F(PasswordTest, AnAnswerPastTheLimitIsRefused) {
    SKIP_WHERE_THE_COMMAND_CANNOT();
    const struct {
        const char* name;
        size_t bytes;
    } cases[] = {{"one byte past it", 4097}, {"past the kernel's line buffer too", 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = (dir_ / "out" / c.name).string();
        const TerminalRun run = TypeAtThePrompt(
            {Command(), "extract", (dir_ / "solid.7z").string(), "--all", "-q", "-d", out}, std::string(c.bytes, 'x'));
        EXPECT_TRUE(run.typed) << run.seen;
        ASSERT_TRUE(WIFEXITED(run.status));
        // The exit code of a password file's over-long first line.
        EXPECT_EQ(WEXITSTATUS(run.status), 2) << Shown(run.seen);
        EXPECT_NE(Shown(run.seen).find("the password typed at the prompt has more than 4096 bytes"), std::string::npos)
            << Shown(run.seen);
        ExpectNothingIn(out);
    }
}

// Interrupted at the prompt, the command dies of the signal and leaves the
// terminal echoing again.
TEST_F(PasswordTest, InterruptAtThePromptLeavesEchoOn) {
    SKIP_WHERE_THE_COMMAND_CANNOT();
    const std::string command = Command();
    const std::string archive = (dir_ / "names.7z").string();
    int master = -1;
    const pid_t pid = OnTerminal({command, "list", archive}, &master);
    ASSERT_GE(pid, 0);
    // The terminal's settings, as the command's side of it has them.
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(terminal, 0);
    std::string seen;
    bool prompted = false;
    bool quiet = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!prompted && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<size_t>(n));
        prompted = seen.find("password") != std::string::npos;
    }
    termios settings{};
    if (prompted && terminal >= 0 && ::tcgetattr(terminal, &settings) == 0) quiet = (settings.c_lflag & ECHO) == 0;
    ::kill(pid, prompted ? SIGINT : SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(prompted) << seen;
    EXPECT_TRUE(quiet);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    ASSERT_EQ(::tcgetattr(terminal, &settings), 0);
    EXPECT_NE(settings.c_lflag & ECHO, 0u);
    ::close(terminal);
    ::close(master);
}

}  // namespace
}  // namespace rt
