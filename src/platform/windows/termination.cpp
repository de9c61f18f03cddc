#include "platform/termination.h"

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

}  // namespace platform
