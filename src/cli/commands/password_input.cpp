#include "cli/commands/password_input.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/terminal.h"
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

// Set once the answer at the prompt was refused; read when the run ends.
std::atomic<bool> gPromptRefused{false};

Failure TooLongAtThePrompt() {
    return {kExitUsage, fmt::format("the password typed at the prompt has more than {} bytes", kMaxPassword)};
}

// Asks on the terminal, echo off; false when there is no terminal, nothing
// was typed, or too much (said at once, and kept for the exit code).
bool Prompt(std::string* password) {
    static constexpr char kAsk[] = "arcfilter: password for the encrypted archive: ";
    switch (platform::ReadHiddenLine(kAsk, kMaxPassword, password)) {
        case platform::HiddenLine::kRead: return !password->empty();
        case platform::HiddenLine::kNoTerminal: return false;
        case platform::HiddenLine::kTooLong:
            gPromptRefused = true;
            Report(TooLongAtThePrompt());
            return false;
    }
    return false;
}

}  // namespace

Failure MakePasswordSource(const std::string& passwordFile, refhost::PasswordSource* source) {
    auto held = std::make_shared<HeldPassword>();
    if (!passwordFile.empty()) {
        if (Failure failure = ReadFirstLine(passwordFile, &held->text)) return failure;
    } else if (std::string given = platform::EnvironmentVariable(kVariable); !given.empty()) {
        held->text = std::move(given);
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

Failure RefusedPrompt() { return gPromptRefused ? TooLongAtThePrompt() : Failure{}; }

}  // namespace cli
