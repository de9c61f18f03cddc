#include "platform/program_args.h"

#include <signal.h>
#include <unistd.h>

namespace platform {

ProgramArgs::ProgramArgs(int argc, char** argv) {
    words_.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) words_.emplace_back(argv[i]);
    for (std::string& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
}

// Streams carry bytes on POSIX systems. A write to a closed pipe would
// raise SIGPIPE, and one past the process's file size limit SIGXFSZ: each
// fails as a write instead (EPIPE, EFBIG).
void PrepareStandardStreams() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

std::string ProgramPath() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<size_t>(length) >= path.size()) return {};
    path.resize(static_cast<size_t>(length));
    return path;
}

}  // namespace platform
