#include "platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>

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

HiddenLine ReadHiddenLine(const char* prompt, size_t maxBytes, std::string* line) {
    line->clear();
    if (!::isatty(STDIN_FILENO)) return HiddenLine::kNoTerminal;
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return HiddenLine::kNoTerminal;
    // Taken before the terminal is changed: nothing after that may throw.
    try {
        line->reserve(maxBytes);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return HiddenLine::kNoTerminal;
    }
    termios normal{};
    const bool quieted = ::tcgetattr(fd, &normal) == 0;
    if (quieted) {
        gQuiet.fd = fd;
        gQuiet.normal = normal;
        CatchSignals();
        // Byte by byte rather than line by line: the kernel's line buffer
        // drops what is typed past its size, and a password cut so would go
        // unnoticed. Ctrl-C and the other signal keys work as before.
        termios silent = normal;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        silent.c_cc[VMIN] = 1;
        silent.c_cc[VTIME] = 0;
        ::tcsetattr(fd, TCSAFLUSH, &silent);
    }
    [[maybe_unused]] const ssize_t shown = ::write(fd, prompt, std::strlen(prompt));
    const auto key = [&](int index, char byte) {
        return quieted && normal.c_cc[index] != _POSIX_VDISABLE && normal.c_cc[index] == static_cast<cc_t>(byte);
    };
    // One character back: its continuation bytes, then its first.
    const auto eraseCharacter = [line] {
        while (!line->empty() && (static_cast<unsigned char>(line->back()) & 0xC0) == 0x80) line->pop_back();
        if (!line->empty()) line->pop_back();
    };
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    bool tooLong = false;
    bool literal = false;  // the byte after the literal-next key is kept as it is
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (literal) {
            literal = false;
        } else if (byte == '\n' || byte == '\r') {
            break;
        } else if (key(VEOF, byte)) {
            // As on a terminal's own line: the end of input on an empty
            // line, nothing in the middle of one.
            if (line->empty()) break;
            continue;
        } else if (key(VERASE, byte) || byte == '\b') {
            eraseCharacter();
            continue;
        } else if (key(VWERASE, byte)) {
            // The word before, and the blanks after it.
            while (!line->empty() && isBlank(line->back())) line->pop_back();
            while (!line->empty() && !isBlank(line->back())) eraseCharacter();
            continue;
        } else if (key(VKILL, byte)) {
            line->clear();
            continue;
        } else if (key(VLNEXT, byte)) {
            literal = true;
            continue;
        } else if (key(VREPRINT, byte)) {
            continue;  // nothing is shown to show again
        }
        if (line->size() < maxBytes) {
            line->push_back(byte);
        } else {
            tooLong = true;  // read on to the line's end, keeping nothing more
        }
    }
    // The last byte typed is not left on the stack (a store through a
    // volatile pointer is not dropped).
    *static_cast<volatile char*>(&byte) = 0;
    if (quieted) {
        // The line end typed was not echoed with the rest.
        [[maybe_unused]] const ssize_t ended = ::write(fd, "\n", 1);
        ::tcsetattr(fd, TCSAFLUSH, &normal);
        ReleaseSignals();
    }
    ::close(fd);
    if (!tooLong) return HiddenLine::kRead;
    volatile char* const kept = line->data();
    for (size_t i = 0; i < line->capacity(); ++i) kept[i] = 0;
    line->clear();
    return HiddenLine::kTooLong;
}

}  // namespace platform
