#include "platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace platform {

namespace {

// While the prompt has echo off, a terminating signal turns it back on
// before the process goes: the signal is then handled as it was before
// the prompt (the default, or the command's cleanup).
constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct QuietTerminal {
    int fd = -1;
    termios normal{};
    struct sigaction previous[std::size(kTerminating)] = {};
    bool caught[std::size(kTerminating)] = {};
};

QuietTerminal gQuiet;

void RestoreAndResend(int signal) {
    ::tcsetattr(gQuiet.fd, TCSAFLUSH, &gQuiet.normal);
    for (size_t i = 0; i < std::size(kTerminating); ++i) {
        if (kTerminating[i] != signal || !gQuiet.caught[i]) continue;
        ::sigaction(signal, &gQuiet.previous[i], nullptr);
        gQuiet.caught[i] = false;
    }
    // Delivered once this handler returns, to the handling restored.
    ::raise(signal);
}

void CatchSignals() {
    struct sigaction action {};
    action.sa_handler = RestoreAndResend;
    sigemptyset(&action.sa_mask);
    for (const int signal : kTerminating) sigaddset(&action.sa_mask, signal);
    for (size_t i = 0; i < std::size(kTerminating); ++i) {
        struct sigaction previous {};
        if (::sigaction(kTerminating[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        gQuiet.previous[i] = previous;
        gQuiet.caught[i] = ::sigaction(kTerminating[i], &action, nullptr) == 0;
    }
}

void ReleaseSignals() {
    for (size_t i = 0; i < std::size(kTerminating); ++i) {
        if (gQuiet.caught[i]) ::sigaction(kTerminating[i], &gQuiet.previous[i], nullptr);
        gQuiet.caught[i] = false;
    }
}

int FileNumber(StandardStream stream) {
    switch (stream) {
        case StandardStream::kInput: return STDIN_FILENO;
        case StandardStream::kOutput: return STDOUT_FILENO;
        case StandardStream::kError: return STDERR_FILENO;
    }
    return -1;
}

}  // namespace

bool IsTerminal(StandardStream stream) { return ::isatty(FileNumber(stream)) == 1; }

bool ReadHiddenLine(const char* prompt, size_t maxBytes, std::string* line) {
    line->clear();
    if (!::isatty(STDIN_FILENO)) return false;
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    termios normal{};
    const bool quieted = ::tcgetattr(fd, &normal) == 0;
    if (quieted) {
        gQuiet.fd = fd;
        gQuiet.normal = normal;
        CatchSignals();
        termios silent = normal;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        silent.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &silent);
    }
    [[maybe_unused]] const ssize_t shown = ::write(fd, prompt, std::strlen(prompt));
    line->reserve(maxBytes);
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == '\n' || byte == '\r') break;
        if (line->size() < maxBytes) line->push_back(byte);
    }
    // The last byte typed is not left on the stack (a store through a
    // volatile pointer is not dropped).
    *static_cast<volatile char*>(&byte) = 0;
    if (quieted) {
        ::tcsetattr(fd, TCSAFLUSH, &normal);
        ReleaseSignals();
    }
    ::close(fd);
    return true;
}

}  // namespace platform
