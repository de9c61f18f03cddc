// What ends the process from outside: on POSIX the terminating signals
// SIGINT, SIGTERM, SIGHUP and SIGQUIT, on Windows the console's control
// events (Ctrl-C, Ctrl-Break, the console closed, log-off, shut-down). A
// cleanup can run before the process ends of them as it would have.
#pragma once

#include <cstdint>

namespace platform {

// Holds the terminating signals off in this thread while the object lives;
// one that arrives meanwhile is delivered when it goes. On Windows a
// control event is handled on a thread of its own, which nothing holds
// off: the cleanup waits for what is being made instead.
class HeldTermination {
public:
    HeldTermination();
    ~HeldTermination();
    HeldTermination(const HeldTermination&) = delete;
    HeldTermination& operator=(const HeldTermination&) = delete;

private:
    alignas(8) unsigned char previous_[128];  // the thread's signal mask before
};

// Runs `cleanup` when a terminating signal or control event arrives, then
// lets it end the process as it would have (the signal at its default
// action). Installed once, only for signals whose action is the default one
// (a signal the process ignores stays ignored). On POSIX `cleanup` runs in
// a signal handler: it may do only what is safe there.
void OnTermination(void (*cleanup)());

// Waits for the end of the process, which another thread is bringing about.
[[noreturn]] void AwaitTheEnd();

// The signal a write into a closed pipe raises on POSIX (SIGPIPE). Windows
// has none: DieOf(kClosedPipe) exits there with 141, the status a POSIX
// shell reports for such an end.
inline constexpr int kClosedPipe = 13;

// Whether a write that just failed with errno `error` failed because the
// reader of the pipe it wrote into went away. Call it right after the
// failing write: on Windows the C runtime's stdio reports that end as
// EINVAL (or nothing), and the system's last error, which the write left,
// tells it from a bad argument.
bool ReaderWentAway(int error);

// Ends the process as the signal `signal` does at its default action, for a
// signal the program raises itself. On Windows, which has no such signals,
// the process exits with 128 + `signal`.
[[noreturn]] void DieOf(int signal);

}  // namespace platform
