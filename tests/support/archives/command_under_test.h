// The arcfilter command the suites run, started the same way by every one:
// the command built beside the test program, or the one ARCFILTER_COMMAND
// names (an absolute path, or one from the folder the tests start in), run
// through the program and words ARCFILTER_COMMAND_RUNNER gives when that is
// set (separated by spaces; for instance a Windows command under Wine:
// "wine-run.sh PREFIX").
//
// A test that checks a behaviour the command's system does not have (a
// Windows command has no POSIX permission bits, and under Wine a Linux
// symbolic link is no link to it) starts with
// SKIP_WHERE_THE_COMMAND_CANNOT(), a part of a test is left out where
// SkipPartWhereTheCommandCannot() says so; the one table of both, each
// with its reason, is in command_under_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace rt {

// One program to start for the command, whatever runs it: with a runner, a
// script made for this test program that runs the runner with the command
// and the arguments it is given, so that sh, env, timeout or a terminal
// can start it as they start the command itself. Exit status, standard
// streams and process id are the command's.
std::string Command();

// The command's own file (not the script that runs it).
std::filesystem::path CommandFile();

// Whether the command is a Windows program.
bool CommandIsWindowsProgram();

// The filter library the command loads when no --filter-library is given:
// the one beside it.
std::filesystem::path CommandFilterLibrary();

// A path as the command names it in what it prints: for a Windows command
// under Wine an absolute path is one on drive Z: (Wine's drive for /), and
// every path has Windows's separator.
std::string AsTheCommandNamesIt(const std::filesystem::path& path);

// A relative path written with '/' as a user of the command's system
// writes it: with backslashes for a Windows command, so that what the command
// prints of it reads as the paths it makes itself (a folder walk's).
std::string Native(const std::string& path);

// The reason the command gives for a failure the system reports as
// `error` (an errno value) on Linux. Windows has one code where POSIX tells
// some apart: a read-only file system and an operation not permitted are
// both access denied to a Windows program (Wine reports them so).
std::string ReasonAsTheCommandGives(int error);

// Whether `status` (as waitpid gives it) is that of the command ended by
// `signal`, sent to it part way: killed by that signal for a POSIX program.
// A Windows program under Wine is killed by SIGKILL and SIGTERM too, while
// SIGINT reaches it as the console's Ctrl-C event (CTRL_C_EVENT), after
// whose handlers it exits: with code 0 under Wine, where Windows gives
// STATUS_CONTROL_C_EXIT, so only that it exited is known.
bool EndedBy(int status, int signal);

// Why the running test cannot run against this command, from the table;
// nothing when it can.
std::optional<std::string> WhyTheCommandCannot();

// Whether a part of the running test (named in the table as
// "Suite.Test#part") cannot run against this command; when so, says which
// and why on standard output, for the test to leave that part out.
bool SkipPartWhereTheCommandCannot(const std::string& part);

}  // namespace rt

#define SKIP_WHERE_THE_COMMAND_CANNOT()                                  \
    do {                                                                 \
        if (const auto reason = ::rt::WhyTheCommandCannot()) {           \
            GTEST_SKIP() << "not run against this command: " << *reason; \
        }                                                                \
    } while (false)
