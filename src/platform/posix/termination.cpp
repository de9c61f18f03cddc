#include "platform/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

static_assert(platform::kClosedPipe == SIGPIPE);

namespace platform {

namespace {

constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

static_assert(sizeof(sigset_t) <= 128, "HeldTermination keeps a signal mask");

void (*cleanupRoutine)() = nullptr;

sigset_t TerminatingSet() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal : kTerminating) ::sigaddset(&set, signal);
    return set;
}

// Cleans up, then lets the signal do what it does by default: it is raised
// again, and delivered with the default action once the handler returns.
// The interrupted code's errno is left as it was.
void CleanUpAndDie(int signal) {
    const int interrupted = errno;
    cleanupRoutine();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
    errno = interrupted;
}

}  // namespace

HeldTermination::HeldTermination() {
    const sigset_t set = TerminatingSet();
    ::pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(previous_));
}

HeldTermination::~HeldTermination() {
    ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(previous_), nullptr);
}

void OnTermination(void (*cleanup)()) {
    static std::once_flag installed;
    std::call_once(installed, [cleanup] {
        cleanupRoutine = cleanup;
        for (int signal : kTerminating) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) != 0) continue;
            // An ignored signal, or one the program handles itself, is left so.
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction handler {};
            handler.sa_handler = CleanUpAndDie;
            handler.sa_mask = TerminatingSet();
            ::sigaction(signal, &handler, nullptr);
        }
    });
}

void AwaitTheEnd() {
    for (;;) ::pause();
}

void DieOf(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    // Not reached unless the signal could not be delivered.
    ::_exit(128 + signal);
}

bool ReaderWentAway(int error) { return error == EPIPE; }

}  // namespace platform
