#include "platform/termination.h"

#include <errno.h>
#include <stdlib.h>
#include <windows.h>

#include <mutex>

namespace platform {

namespace {

void (*cleanupRoutine)() = nullptr;

// Runs on a thread of its own for each control event; the cleanup done,
// the next handler, the system's, ends the process.
BOOL WINAPI CleanUpOnEvent(DWORD) {
    cleanupRoutine();
    return FALSE;
}

}  // namespace

// Nothing to hold: no thread is interrupted by a control event.
HeldTermination::HeldTermination() : previous_{} {}

HeldTermination::~HeldTermination() = default;

void OnTermination(void (*cleanup)()) {
    static std::once_flag installed;
    std::call_once(installed, [cleanup] {
        cleanupRoutine = cleanup;
        ::SetConsoleCtrlHandler(CleanUpOnEvent, TRUE);
    });
}

void AwaitTheEnd() {
    for (;;) ::Sleep(INFINITE);
}

void DieOf(int signal) { ::_exit(128 + signal); }

// ERROR_NO_DATA: the pipe is being closed; ERROR_BROKEN_PIPE and
// ERROR_PIPE_NOT_CONNECTED (Wine's word for a pipe whose reader is gone):
// it is. The C runtime knows the last one by no errno of its own.
bool ReaderWentAway(int error) {
    if (error == EPIPE) return true;
    if (error != EINVAL && error != EIO && error != 0) return false;
    const DWORD last = ::GetLastError();
    return last == ERROR_NO_DATA || last == ERROR_BROKEN_PIPE || last == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace platform
