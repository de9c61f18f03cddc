// The command's exit codes and the messages that go with a failure.
#pragma once

#include <string>

#include "refhost/stream/status.h"

namespace cli {

// The codes that follow from a kind of failure come from the reference
// host's table of kinds (refhost/stream/status.h); the others are the
// command's own.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = refhost::ExitCodeFor(refhost::ErrorKind::kOther),  // anything not listed below
    kExitUsage = 2,                                                   // bad arguments
    kExitNotFound = 3,                                                // no such file, or no such entry
    kExitNotArchive = refhost::ExitCodeFor(refhost::ErrorKind::kNotArchive),
    kExitDamaged = refhost::ExitCodeFor(refhost::ErrorKind::kDamaged),
    kExitEncrypted = refhost::ExitCodeFor(refhost::ErrorKind::kEncrypted),
    kExitUnsupported = refhost::ExitCodeFor(refhost::ErrorKind::kUnsupported),  // method or feature the host lacks
    kExitDiskFull = refhost::ExitCodeFor(refhost::ErrorKind::kDiskFull),
    kExitWriteFailed = 9,  // the target could not be written for another reason
    kExitFilter = 10,      // the filter library cannot be loaded or broke the protocol
    kExitRefused = 11,     // unsafe entry path, or a file that exists without --force
    kExitLimit = 12,       // a limit on nested archives stopped the walk (depth, bytes, entries, a loop)
};

using refhost::ExitCodeFor;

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
