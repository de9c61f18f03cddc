// The arcfilter command the suites run, started the same way by every one:
// the command built beside the test program, or the one ARCFILTER_COMMAND
// names (an absolute path, or one from the folder the tests start in), run
// through the program and words ARCFILTER_COMMAND_RUNNER gives when that is
// set (separated by spaces; for instance a Windows command under Wine:
// "wine-run.sh PREFIX").
//
// A test that checks a behaviour the command's system does not have (a
// Windows command has no signals, no POSIX permission bits, no fifos)
// starts with SKIP_WHERE_THE_COMMAND_CANNOT(); the one table of such tests,
// each with its reason, is in command_under_test.cpp.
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

// Why the running test cannot run against this command, from the table;
// nothing when it can.
std::optional<std::string> WhyTheCommandCannot();

}  // namespace rt

#define SKIP_WHERE_THE_COMMAND_CANNOT()                                  \
    do {                                                                 \
        if (const auto reason = ::rt::WhyTheCommandCannot()) {           \
            GTEST_SKIP() << "not run against this command: " << *reason; \
        }                                                                \
    } while (false)
