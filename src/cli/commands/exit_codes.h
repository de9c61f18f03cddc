// The command's exit codes and the messages that go with a failure.
#pragma once

#include <string>

#include "refhost/stream/status.h"

namespace cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,   // anything not listed below
    kExitUsage = 2,     // bad arguments
    kExitNotFound = 3,  // no such file, or no such entry
    kExitNotArchive = 4,
    kExitDamaged = 5,
    kExitEncrypted = 6,
    kExitUnsupported = 7,  // method or feature the host lacks
    kExitDiskFull = 8,
    kExitWriteFailed = 9,  // the target could not be written for another reason
    kExitFilter = 10,      // the filter library cannot be loaded or broke the protocol
    kExitRefused = 11,     // unsafe entry path, or a file that exists without --force
    kExitLimit = 12,       // a limit on nested archives stopped the walk (depth, bytes, entries, a loop)
};

// The code of a failure of `kind`, as the reference host's streams report
// one (refhost/stream/status.h).
constexpr int ExitCodeFor(refhost::ErrorKind kind) {
    switch (kind) {
        case refhost::ErrorKind::kNone: return kExitOk;
        case refhost::ErrorKind::kNotArchive: return kExitNotArchive;
        case refhost::ErrorKind::kDamaged: return kExitDamaged;
        case refhost::ErrorKind::kEncrypted: return kExitEncrypted;
        case refhost::ErrorKind::kUnsupported: return kExitUnsupported;
        case refhost::ErrorKind::kDiskFull: return kExitDiskFull;
        case refhost::ErrorKind::kIo:
        case refhost::ErrorKind::kNoMemory:
        case refhost::ErrorKind::kOther: return kExitFailure;
    }
    return kExitFailure;
}

// A failure as the command reports it: "arcfilter: <message>".
struct Failure {
    int code = kExitOk;
    std::string message;
    explicit operator bool() const { return code != kExitOk; }
};

// Prints the failure on standard error.
void Report(const Failure& failure);
void Warn(const std::string& message);

// Keeps the first failure of a run for the exit code.
class Outcome {
public:
    void Add(const Failure& failure) {
        if (failure && code_ == kExitOk) code_ = failure.code;
    }
    int code() const { return code_; }

private:
    int code_ = kExitOk;
};

}  // namespace cli
