// A file written whole under its final name: the bytes go into a file that
// nobody sees under that name, and it takes the name only once they are
// all there, so a failure part way leaves nothing under the name.
#pragma once

#include <sys/types.h>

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
    // The permission bits of a new file, masked by the umask; set-user-ID,
    // set-group-ID and sticky bits are never given.
    mode_t mode = 0644;
    // A fifo or a character device under the name is written into, as it
    // is, without `replace`; a block device is written into with `replace`
    // only. Neither is ever replaced, nor given `mode` or `modified`. A
    // socket is refused. A link whose final target is one of these is
    // followed to it, as a shell's redirection follows it; a link to
    // anything else is a file. Without this, each is a file like any other.
    bool writeIntoDevices = false;
    // False: the file is always written under a temporary name, as in a
    // folder whose file system has no unnamed files.
    bool unnamedFiles = true;
};

// Writes the file's bytes into the descriptor; false when that failed.
using Fill = std::function<bool(int fd)>;

// Creates `target.name` in `target.folderFd` with the bytes `fill` writes.
// What holds the name is looked at first, so a name that may not be
// written fails before `fill` runs. The bytes go into an unnamed file
// (O_TMPFILE), which a new name links into place; to replace a file, it is linked under a temporary name and
// renamed over the old one at once, with the terminating signals held off
// for those two calls. A folder whose file system has no unnamed files
// gets the file under a temporary name, renamed into place when whole.
// Either way a failure leaves nothing under the name, and a temporary name
// never outlives the commit, not even when SIGINT, SIGTERM, SIGHUP or
// SIGQUIT ends the process.
CommitResult CommitFile(const CommitTarget& target, const Fill& fill);

// CommitFile for a fill that may run twice and writes the same bytes each
// time (they are at hand): the unnamed file is filled and linked under the
// name before anything looks at the name, which saves a lookup for every
// new name. When the name is taken, what holds it decides as in CommitFile;
// when anything else fails, the file is dropped and CommitFile starts over,
// so every result is the one CommitFile gives.
CommitResult CommitRepeatableFill(const CommitTarget& target, const Fill& fill);

}  // namespace cli::files
