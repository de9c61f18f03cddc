// What a terminating signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT; on Windows a
// console control event, Ctrl-C among them) must not leave behind: a
// temporary name beside a file being committed. The signals can be held
// off in this thread for a few system calls, and a temporary name can be
// armed for removal should one of them end the process from any thread;
// the process then dies of that signal as it would have without the
// cleanup.
#pragma once

#include <string>

#include "platform/termination.h"

namespace cli::files {

// Holds the terminating signals off in this thread while the object lives;
// one that arrives meanwhile is delivered when it goes.
class HeldSignals {
public:
    HeldSignals() = default;
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    platform::HeldTermination held_;
};

struct ArmedSlot;

// A temporary name removed by a signal handler if a terminating signal
// ends the process while it is armed. Each thread arms one name at a time,
// and up to 128 threads arm names; a thread past those arms none. The
// handlers are installed on first use, only for signals whose action is
// the default one (a signal the process ignores stays ignored).
class TemporaryNameCleanup {
public:
    TemporaryNameCleanup() = default;
    ~TemporaryNameCleanup() { Disarm(); }
    TemporaryNameCleanup(const TemporaryNameCleanup&) = delete;
    TemporaryNameCleanup& operator=(const TemporaryNameCleanup&) = delete;

    // Arms `name` in the folder open at `folderFd`, which stays open until
    // Disarm. Call with the signals held, just before the name is made,
    // then Made once it is, or Disarm if it could not be: a handler that
    // runs on another thread meanwhile waits for Made, so that the name
    // never appears after the handler has removed what is armed. Once a
    // handler runs, Arm and Made wait for the end of the process.
    void Arm(int folderFd, const std::string& name);
    void Made();
    // The name is no longer ours to remove: renamed into place or removed,
    // or never made.
    void Disarm();

private:
    ArmedSlot* slot_ = nullptr;  // this thread's slot, while a name is armed in it
};

// Ends the process by `signal` at its default action, as a terminating
// signal ends it through the handlers: every armed temporary name is
// removed first, and no thread makes another. For a signal the command
// raises itself (SIGPIPE, once the reader of its output went away).
[[noreturn]] void DieOfSignal(int signal);

}  // namespace cli::files
