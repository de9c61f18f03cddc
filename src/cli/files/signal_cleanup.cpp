#include "cli/files/signal_cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace cli::files {

namespace {

constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The armed name, read by the handler: written only while unarmed, and
// published by the release store of `armed`.
constexpr size_t kNameCapacity = 256;
char armedName[kNameCapacity];
int armedFolder = -1;
std::atomic<bool> armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flag");

sigset_t TerminatingSet() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal : kTerminating) ::sigaddset(&set, signal);
    return set;
}

// Removes the armed name, then lets the signal do what it does by default:
// it is raised again, and delivered with the default action once the
// handler returns.
void RemoveArmedNameAndDie(int signal) {
    if (armed.load(std::memory_order_acquire)) ::unlinkat(armedFolder, armedName, 0);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

void InstallHandlers() {
    for (int signal : kTerminating) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        // An ignored signal, or one the program handles itself, is left so.
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction cleanup {};
        cleanup.sa_handler = RemoveArmedNameAndDie;
        cleanup.sa_mask = TerminatingSet();
        ::sigaction(signal, &cleanup, nullptr);
    }
}

}  // namespace

HeldSignals::HeldSignals() {
    const sigset_t set = TerminatingSet();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

HeldSignals::~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void TemporaryNameCleanup::Arm(int folderFd, const std::string& name) {
    static std::once_flag installed;
    std::call_once(installed, InstallHandlers);
    Disarm();
    if (name.size() >= kNameCapacity || armed.load(std::memory_order_relaxed)) return;
    std::memcpy(armedName, name.c_str(), name.size() + 1);
    armedFolder = folderFd;
    armed.store(true, std::memory_order_release);
    armed_ = true;
}

void TemporaryNameCleanup::Disarm() {
    if (!armed_) return;
    armed.store(false, std::memory_order_release);
    armed_ = false;
}

}  // namespace cli::files
