// The stack-overrun policy in a real process: a host whose IORead damages
// the filter's frame, with the core library's switch on and off.
#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "standins/winplat_handler.h"
// Runs guard_child in a process of its own for each switch value and judges it by how that process
// ended. RunChild waits for the child and turns its end into an Exit. The tests compare that with
// 0, the child's verdict for the expected exception, or with the status the policy leaves when it
// ends the process itself, which would otherwise take the test program down.
extern char** environ;
#endif

namespace {

// When normal is false, status is the signal number, or 0 if the child could not be started.
struct Exit {
    bool normal;      // ended by exit, not by a signal
    uint32_t status;  // exit status (Windows: the full exit code)
};

// Swaps the file name in the test's own path: /build/some_test gives /build/guard_child. Without a
// separator, npos + 1 wraps to 0 and the bare name is left.
std::string ChildPath() {
#ifdef _WIN32
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string dir(self);
    return dir.substr(0, dir.find_last_of("\\/") + 1) + "guard_child.exe";
#else
    char self[4096];
    // readlink adds no terminating zero, so its result sets the string's length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
    return dir.substr(0, dir.find_last_of('/') + 1) + "guard_child";
#endif
}

Exit RunChild(const std::string& mode, const std::string& switchValue) {
    const std::string path = ChildPath();
#ifdef _WIN32
    // The quotes keep a path with spaces one argument, since the child insists on argc being 3.
    std::string command = "\"" + path + "\" " + mode + " " + switchValue;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "cannot start " << path;
        return {false, 0};
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Windows reports an exception that ends a process as its exit code, so there is no signal
    // case.
    return {true, code};
#else
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(mode.c_str()),
                    const_cast<char*>(switchValue.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
        ADD_FAILURE() << "cannot start " << path;
        return {false, 0};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return {true, static_cast<uint32_t>(WEXITSTATUS(status))};
    return {false, static_cast<uint32_t>(WTERMSIG(status))};
#endif
}

uint32_t OverrunExitStatus() {
#ifdef _WIN32
    return 0xC0000409u;
#else
    // A POSIX exit status keeps only 8 bits, so the full code cannot come back from waitpid.
    return static_cast<uint32_t>(WinplatExitStatusFor(0xC0000409u));
#endif
}

TEST(GuardPolicy, SwitchOnRaisesOneNonContinuableOverrunException) {
    // Every nonzero value means on: -1 would fail a test for positive values, and 256 a test of
    // the low byte alone.
    for (const char* value : {"1", "-1", "256", "2147483647"}) {
        const Exit e = RunChild("overrun", value);
        EXPECT_TRUE(e.normal) << "switch " << value;
        EXPECT_EQ(e.status, 0u) << "switch " << value
                                << ": 2 the routine returned, 3 another exception, 4 a second exception";
    }
}

TEST(GuardPolicy, SwitchOffEndsTheProcessWithTheOverrunStatus) {
    const Exit e = RunChild("overrun", "0");
    EXPECT_TRUE(e.normal) << "ended by signal " << e.status << ", not by the policy";
    EXPECT_EQ(e.status, OverrunExitStatus()) << "3 or 4: an exception reached the host";
}

// The frame is undamaged here, so the switch must make no difference.
TEST(GuardPolicy, HostExceptionPassesThroughAnIntactFrameUnchanged) {
    for (const char* value : {"0", "1"}) {
        const Exit e = RunChild("raise", value);
        EXPECT_TRUE(e.normal);
        EXPECT_EQ(e.status, 0u) << "switch " << value;
    }
}

}  // namespace
