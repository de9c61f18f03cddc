#include "cli/exit_codes.h"

#include <fmt/format.h>

#include <cstdio>

namespace cli {

int ExitCodeFor(refhost::ErrorKind kind) {
    using refhost::ErrorKind;
    switch (kind) {
        case ErrorKind::kNone: return kExitOk;
        case ErrorKind::kNotArchive: return kExitNotArchive;
        case ErrorKind::kDamaged: return kExitDamaged;
        case ErrorKind::kEncrypted: return kExitEncrypted;
        case ErrorKind::kUnsupported: return kExitUnsupported;
        case ErrorKind::kDiskFull: return kExitDiskFull;
        case ErrorKind::kIo:
        case ErrorKind::kNoMemory:
        case ErrorKind::kOther: return kExitFailure;
    }
    return kExitFailure;
}

void Report(const Failure& failure) {
    if (failure) fmt::print(stderr, "arcfilter: {}\n", failure.message);
}

void Warn(const std::string& message) { fmt::print(stderr, "arcfilter: warning: {}\n", message); }

}  // namespace cli
