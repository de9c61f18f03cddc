#include "cli/commands/password_input.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "platform/file_system.h"
#include "refhost/backend/secret.h"

namespace cli {

namespace {

constexpr const char* kVariable = "ARCFILTER_PASSWORD";
constexpr size_t kMaxPassword = 4096;

// A password held until the run ends, wiped then.
struct HeldPassword {
    std::string text;
    ~HeldPassword() { refhost::Wipe(&text); }
};

// Reads the first line of `path`, without its line end (LF or CR LF).
Failure ReadFirstLine(const std::string& path, std::string* line) {
    const int fd = platform::OpenToRead(path);
    if (fd < 0)
        return {errno == ENOENT ? kExitNotFound : kExitFailure,
                fmt::format("cannot read the password file '{}': {}", path, platform::ErrorText(errno))};
    line->reserve(kMaxPassword);
    char byte = 0;
    for (;;) {
        const int64_t n = platform::Read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            platform::Close(fd);
            refhost::Wipe(line);
            return {kExitFailure,
                    fmt::format("cannot read the password file '{}': {}", path, platform::ErrorText(error))};
        }
        if (n == 0 || byte == '\n') break;
        if (line->size() == kMaxPassword) {
            platform::Close(fd);
            refhost::Wipe(line);
            return {kExitUsage,
                    fmt::format("the password file '{}' has a first line of more than {} bytes", path, kMaxPassword)};
        }
        line->push_back(byte);
    }
    platform::Close(fd);
    refhost::Wipe(&byte, 1);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return {};
}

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

// Asks on the terminal, echo off; false when there is no terminal or
// nothing was typed. The password source calls it at most once at a time.
bool Prompt(std::string* password) {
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
        // The typed line end is still echoed, so the next message starts a line.
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        silent.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &silent);
    }
    static constexpr char kAsk[] = "arcfilter: password for the encrypted archive: ";
    [[maybe_unused]] const ssize_t shown = ::write(fd, kAsk, sizeof kAsk - 1);
    password->reserve(kMaxPassword);
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == '\n' || byte == '\r') break;
        if (password->size() < kMaxPassword) password->push_back(byte);
    }
    refhost::Wipe(&byte, 1);
    if (quieted) {
        ::tcsetattr(fd, TCSAFLUSH, &normal);
        ReleaseSignals();
    }
    ::close(fd);
    return !password->empty();
}

}  // namespace

Failure MakePasswordSource(const std::string& passwordFile, refhost::PasswordSource* source) {
    auto held = std::make_shared<HeldPassword>();
    if (!passwordFile.empty()) {
        if (Failure failure = ReadFirstLine(passwordFile, &held->text)) return failure;
    } else if (const char* given = std::getenv(kVariable); given != nullptr && *given != '\0') {
        held->text = given;
    } else {
        *source = [](std::string* password) { return Prompt(password); };
        return {};
    }
    *source = [held = std::move(held)](std::string* password) {
        *password = held->text;
        return true;
    };
    return {};
}

}  // namespace cli
