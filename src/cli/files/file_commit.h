// A file written whole under its final name: the bytes go into a file that
// nobody sees under that name, and it takes the name only once they are
// all there, so a failure part way leaves nothing under the name.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace cli::files {

enum class CommitStatus {
    kDone,
    kRefused,      // a folder holds the name, or a file that may not be replaced
    kDiskFull,     // no space or quota left
    kWriteFailed,  // the file could not be created, finished or named for another reason
    kFillFailed,   // the fill failed; the caller knows why
};

struct CommitResult {
    CommitStatus status = CommitStatus::kDone;
    std::string message;  // "<shown>: <what went wrong>"; empty for kDone and kFillFailed
    bool failed() const { return status != CommitStatus::kDone; }
};

struct CommitTarget {
    int folderFd = -1;                 // the folder that gets the file
    std::string name;                  // the file's name in it, one component
    std::string shown;                 // the file as messages name it
    bool replace = false;              // a file under the name may be replaced (a folder never is)
    std::optional<timespec> modified;  // the modification time the file takes once filled
};

// Writes the file's bytes into the descriptor; false when that failed.
using Fill = std::function<bool(int fd)>;

// Creates `target.name` in `target.folderFd` with the bytes `fill` writes.
// A new name is given by linking an unnamed file (O_TMPFILE) into place; a
// file that replaces another, or one in a folder whose file system has no
// unnamed files, is written under a temporary name and renamed into place.
// Either way a failure leaves nothing under the name and no temporary file.
CommitResult CommitFile(const CommitTarget& target, const Fill& fill);

}  // namespace cli::files
