#include "command_under_test.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tools.h"

namespace rt {

namespace {

namespace fs = std::filesystem;

struct Unsupported {
    const char* program;  // the test program's file name
    const char* test;     // "Suite.Test", or "Suite.Test#part" for a part of it
    const char* reason;
};

// Links to files the tests plant, Linux symbolic links, are not Windows's
// links (reparse points) to a Windows program under Wine, and Wine makes no
// reparse point of its own.
constexpr const char* kLinksToFiles =
    "a Linux symbolic link to a file is no reparse point to a Windows program under Wine: it shows as the file "
    "itself, by its path and by an open handle (a link to a folder has the reparse-point attribute by its path, "
    "which the command checks), and Wine cannot make Windows's links (junctions, symbolic links): "
    "CreateSymbolicLinkW succeeds and makes nothing";

// SIGTERM has no Windows counterpart that a program handles.
constexpr const char* kNoTerminate =
    "Windows has no SIGTERM: under Wine it kills the program outright, as TerminateProcess does, with nothing "
    "of its own run, as SIGKILL on Linux, so armed names are not looked for (what SIGKILL must not leave still "
    "is); Ctrl-C, which reaches it as a console control event (SIGINT under Wine), runs the cleanup, and the "
    "test checks it";

// Names Windows keeps out of file names, which the Windows command refuses
// (a test checks the refusal).
constexpr const char* kNoSuchName =
    "Windows allows no such name: a name with a control character, one of < > : \" | ? *, a trailing dot or "
    "space, or a device's name is refused (exit 11, 'Windows allows no such file name'), so no file of it is "
    "there to be damaged, replaced or written";

// The tests that check what a Windows program does not have, each with
// why; every other test runs against a Windows command too. Where Windows
// has a behaviour of its own in place of the one tested, the reason names
// it: a test of that belongs to a Windows program's own driving.
constexpr Unsupported kNotForWindows[] = {
    {"command_tests", "CommandPermissions.StoredBitsAreRestoredMaskedByTheUmask",
     "POSIX permission bits and the umask, which a Windows file does not have"},
    {"command_tests", "CommandMetadata.TimesAndTheReadOnlyAttributeAreThoseArchiversGive#read-only attribute",
     "the Windows command gives no file the read-only attribute, by design: it would keep --force from "
     "replacing the file, so a read-only entry comes out writable (0644 under Wine, not 0444)"},
    {"command_tests", "CommandMessages.NoControlByteFromANameReachesStandardError#a file of the name", kNoSuchName},
    {"command_tests", "CommandTest.OutputThroughALinkFollowsItToAPipeOrDevice",
     "links to fifos, to a device node and to /proc/self/fd/1 and /dev/stdout, none of which a Windows "
     "program has"},
    {"command_tests", "CommandMetadata.TimesAndTheReadOnlyAttributeAreThoseArchiversGive#local time",
     "the local time zone of a Windows program is the system's, not the TZ variable the test sets (under Wine "
     "the prefix's zone, whatever TZ the program is started with)"},
    {"command_tests", "ParallelExtract.FilesTimesAndModesAreThoseOfOneWriter#permission bits",
     "POSIX permission bits, which a Windows file does not have"},
    {"command_tests", "Nested.ATemporaryFolderThatIsFullOrReadOnlyGivesTheSystemsReason#read-only",
     "under Wine TMPDIR also holds the socket of Wine's own server: on a read-only file system Wine cannot "
     "start the program at all (wineserver: mkdir ...: Read-only file system)"},
    {"command_tests", "ScanTest.NamesThatAreNotUtf8CarryTheirBytes",
     "a Windows file name is UTF-16 text: a Linux name of bytes that are not UTF-8 has no Windows name to "
     "carry them (Wine shows them as U+FFFD, a name that opens no file)"},
    {"command_tests", "ScanUnreadable.EachFileOrFolderItCannotReadIsAFailureNamedAndCounted",
     "it reaches the Linux limit of a path's length (PATH_MAX, 'File name too long'); a Windows program's "
     "limit is 32,767 UTF-16 units, and under Wine a path past PATH_MAX is one that is not found"},
    {"command_tests", "ParallelExtract.PlantedLinksAreNeverFollowed#--force over links to files",
     "a Linux symbolic link to a file shows as the file itself to a Windows program under Wine, so --force "
     "replaces it as a file, and Wine's rename over a link, with many writers at once, now and then fails "
     "(Permission denied) or moves the link onto the name it points to"},
    {"refhost_tests", "VolumeSetTest.LaterVolumesAreNotFollowedThroughLinks", kLinksToFiles},
    {"command_tests", "CommandSignals.InterruptedReplacementLeavesTheOldFileAndNothingElse#the cleanup on SIGTERM",
     kNoTerminate},
    {"command_tests", "ParallelExtract.KillPartWayLeavesOnlyWholeFiles#the cleanup on SIGTERM", kNoTerminate},
    {"command_tests", "ParallelExtract.KillPartWayLeavesOnlyWholeFiles#no temporary name after a kill",
     "a Windows command writes each file under a hidden temporary name, marks it to vanish with its handle in "
     "the call after the one that makes it, and takes the mark off in the call before the rename (a mark made "
     "at creation cannot be taken off on every Windows): killed outright between those calls, it leaves the "
     "temporary name; that no entry's name holds a partly written file is still checked"},
    {"reliability_tests", "HostileArchives.MoreEntriesThanTheFilterReaches#every entry extracted",
     "not a missing behaviour but its cost: Wine takes over 16 minutes to make 65,536 files in one folder "
     "(each new name is looked up in the whole folder, case-insensitively); the listings of every count and "
     "the extraction of entry 65,536 alone run"},
    {"command_tests", "CommandTest.ExtractionIntoAClosedPipeEndsQuietly#a path to standard output",
     "/dev/stdout and a link to /proc/self/fd/1 are Linux's names for standard output, which a Windows "
     "program does not have (--stdout, which it has, is checked)"},
    {"command_tests", "PasswordTest.PromptOnTheTerminalDoesNotEcho",
     "under Wine the program's console takes the pseudo-terminal over only when the program first reads it: "
     "until then the terminal itself echoes what is typed, and a line typed as soon as the prompt shows is "
     "lost to the read (the platform's hidden-line test waits for the console before typing, and checks it)"},
    {"command_tests", "PasswordTest.AnAnswerPastTheLimitIsRefused",
     "under Wine the program's console takes the pseudo-terminal over only when the program first reads it, "
     "and a line typed as soon as the prompt shows is lost to the read, so the command waits for a line that "
     "never comes (the platform's hidden-line test waits for the console before typing, and checks that a "
     "line past the limit is refused)"},
    {"command_tests", "PasswordTest.InterruptAtThePromptLeavesEchoOn",
     "a Windows program does not die of SIGINT, and its console's echo is a console mode, not the terminal's "
     "termios flag the test reads (Ctrl-C at the prompt is a console control event, CTRL_C_EVENT)"},
};

// An absolute path for a name the user gave, taken from the folder the
// tests started in (the tests change folders later for the command only).
fs::path FromStartFolder(const std::string& name) {
    static const fs::path start = fs::current_path();
    const fs::path path(name);
    return path.is_absolute() ? path : start / path;
}

// `word` in single quotes for sh.
std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The script that runs the command through the runner, in a folder of its
// own that goes when the test program ends.
class RunnerScript {
public:
    RunnerScript(const std::vector<std::string>& runner, const fs::path& command) {
        std::string pattern = (fs::temp_directory_path() / "arcfilter-runner-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make the runner's folder");
        folder_ = pattern;
        script_ = folder_ / "arcfilter";
        std::string text = "#!/bin/sh\nexec";
        for (const std::string& word : runner) text += " " + Quoted(word);
        text += " " + Quoted(command.string()) + " \"$@\"\n";
        std::ofstream(script_) << text;
        fs::permissions(script_, fs::perms::owner_all);
    }
    ~RunnerScript() {
        std::error_code error;
        fs::remove_all(folder_, error);
    }
    RunnerScript(const RunnerScript&) = delete;
    RunnerScript& operator=(const RunnerScript&) = delete;
    const fs::path& script() const { return script_; }

private:
    fs::path folder_;
    fs::path script_;
};

// What the environment asks for, read once.
struct Setup {
    fs::path file;
    std::vector<std::string> runner;
    bool windows = false;

    Setup() {
        const char* named = std::getenv("ARCFILTER_COMMAND");
        file = named != nullptr && *named != '\0' ? FromStartFolder(named) : BinDir() / "arcfilter";
        const char* runnerText = std::getenv("ARCFILTER_COMMAND_RUNNER");
        if (runnerText != nullptr) runner = Words(runnerText);
        // The runner itself may be named from the start folder too.
        if (!runner.empty() && runner.front().find('/') != std::string::npos)
            runner.front() = FromStartFolder(runner.front()).string();
        // A Windows program starts with the DOS header's "MZ".
        char magic[2] = {};
        std::ifstream(file, std::ios::binary).read(magic, 2);
        windows = magic[0] == 'M' && magic[1] == 'Z';
    }
};

std::string ThisProgram() { return fs::read_symlink("/proc/self/exe").filename().string(); }

const Setup& TheSetup() {
    static const Setup setup;
    return setup;
}

}  // namespace

std::string Command() {
    const Setup& setup = TheSetup();
    if (setup.runner.empty()) return setup.file.string();
    static const RunnerScript script(setup.runner, setup.file);
    return script.script().string();
}

fs::path CommandFile() { return TheSetup().file; }

bool CommandIsWindowsProgram() { return TheSetup().windows; }

fs::path CommandFilterLibrary() {
    return CommandFile().parent_path() / (CommandIsWindowsProgram() ? "arcfilter.dll" : "libarcfilter.so");
}

std::string AsTheCommandNamesIt(const fs::path& path) {
    if (!CommandIsWindowsProgram()) return path.string();
    return (path.is_absolute() ? "Z:" : "") + Native(path.string());
}

std::string Native(const std::string& path) {
    std::string native = path;
    if (CommandIsWindowsProgram()) {
        for (char& c : native) c = c == '/' ? '\\' : c;
    }
    return native;
}

std::string ReasonAsTheCommandGives(int error) {
    if (CommandIsWindowsProgram() && (error == EROFS || error == EPERM)) error = EACCES;
    return std::strerror(error);
}

bool EndedBy(int status, int signal) {
    if (CommandIsWindowsProgram() && signal == SIGINT) return WIFEXITED(status);
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

namespace {

// The reason the table gives for `part` of the running test ("" for the
// whole test), when the command is a Windows program.
std::optional<std::string> ReasonFor(const std::string& part) {
    if (!CommandIsWindowsProgram()) return std::nullopt;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return std::nullopt;
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    if (!part.empty()) name += "#" + part;
    for (const Unsupported& entry : kNotForWindows) {
        if (name == entry.test && ThisProgram() == entry.program)
            return std::string("a Windows program: ") + entry.reason;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> WhyTheCommandCannot() { return ReasonFor(""); }

bool SkipPartWhereTheCommandCannot(const std::string& part) {
    const std::optional<std::string> reason = ReasonFor(part);
    if (!reason) return false;
    std::printf("[ PART SKIPPED ] %s: not run against this command: %s\n", part.c_str(), reason->c_str());
    return true;
}

namespace {

// Each test the table names for this program is one of its tests, so that
// a renamed test does not leave its entry behind and run where it cannot.
TEST(CommandTable, NamesOnlyTestsOfThisProgramThereAre) {
    std::set<std::string> registered;
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < tests.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *tests.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j)
            registered.insert(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
    }
    for (const Unsupported& entry : kNotForWindows) {
        if (ThisProgram() != entry.program) continue;
        const std::string test = std::string(entry.test).substr(0, std::string(entry.test).find('#'));
        EXPECT_EQ(registered.count(test), 1u) << entry.test << " is in the table but is no test of " << entry.program;
    }
}

}  // namespace

}  // namespace rt
