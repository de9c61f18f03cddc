#include "cli/files/file_commit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>

#include "cli/files/unique_fd.h"

namespace cli::files {

namespace {

CommitStatus StatusForErrno(int error) {
    return error == ENOSPC || error == EDQUOT ? CommitStatus::kDiskFull : CommitStatus::kWriteFailed;
}

CommitResult SystemFailure(CommitStatus status, const CommitTarget& target, std::string_view what, int error) {
    return {status, fmt::format("{}: {}: {}", target.shown, what, std::strerror(error))};
}

CommitResult Taken(const CommitTarget& target) {
    return {CommitStatus::kRefused, fmt::format("{}: exists; use --force to replace it", target.shown)};
}

CommitResult FillFailed() { return {CommitStatus::kFillFailed, {}}; }

enum class Occupant { kNothing, kFile, kFolder };

// What holds the name now; a link counts as a file, whatever it points to.
Occupant OccupantOf(const CommitTarget& target) {
    struct stat existing {};
    if (::fstatat(target.folderFd, target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) return Occupant::kNothing;
    return S_ISDIR(existing.st_mode) ? Occupant::kFolder : Occupant::kFile;
}

// Fills the file and sets its time; false when the fill failed. A time
// that cannot be set does not fail the file.
bool FillAndStamp(int fd, const CommitTarget& target, const Fill& fill) {
    if (!fill(fd)) return false;
    if (target.modified) {
        const timespec times[2] = {{0, UTIME_OMIT}, *target.modified};
        ::futimens(fd, times);
    }
    return true;
}

// A file without a name in the folder (O_TMPFILE), or none where the file
// system or the kernel has none, or where /proc, through which it gets its
// name, is missing. A file that never got its name vanishes with its
// descriptor, even when the process is killed.
UniqueFd OpenUnnamed(int folderFd) {
    static const bool haveProc = ::access("/proc/self/fd", X_OK) == 0;
    if (!haveProc) return {};
    return UniqueFd(::openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
}

// A new name: the unnamed file is filled, then linked under the name.
CommitResult CommitUnnamed(const CommitTarget& target, UniqueFd file, const Fill& fill) {
    if (!FillAndStamp(file.get(), target, fill)) return FillFailed();
    const std::string self = fmt::format("/proc/self/fd/{}", file.get());
    if (::linkat(AT_FDCWD, self.c_str(), target.folderFd, target.name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int error = errno;
        // A file that took the name meanwhile is not replaced.
        if (error == EEXIST) return Taken(target);
        return SystemFailure(StatusForErrno(error), target, "cannot give the file its name", error);
    }
    if (::close(file.release()) != 0) {
        const int error = errno;
        ::unlinkat(target.folderFd, target.name.c_str(), 0);
        return SystemFailure(StatusForErrno(error), target, "cannot finish writing", error);
    }
    return {};
}

std::string TemporaryName() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format(".arcfilter-{:016x}.tmp", random());
}

// Fills the file open under `temporary` and renames it over the name.
CommitResult FillAndRename(const CommitTarget& target, UniqueFd file, const std::string& temporary, const Fill& fill) {
    if (!FillAndStamp(file.get(), target, fill)) return FillFailed();
    if (::close(file.release()) != 0) {
        const int error = errno;
        return SystemFailure(StatusForErrno(error), target, "cannot finish writing", error);
    }
    const unsigned flags = target.replace ? 0u : static_cast<unsigned>(RENAME_NOREPLACE);
    if (::renameat2(target.folderFd, temporary.c_str(), target.folderFd, target.name.c_str(), flags) != 0) {
        const int error = errno;
        if (error == EEXIST) return Taken(target);
        return SystemFailure(CommitStatus::kWriteFailed, target, "cannot rename into place", error);
    }
    return {};
}

// A replacement, or a folder without unnamed files: the file is written
// under a temporary name, removed again if anything fails.
CommitResult CommitThroughTemporaryName(const CommitTarget& target, const Fill& fill) {
    std::string temporary;
    UniqueFd file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = TemporaryName();
        file.reset(
            ::openat(target.folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file && errno != EEXIST) break;
    }
    if (!file) {
        const int error = errno;
        return SystemFailure(StatusForErrno(error), target, "cannot create a file", error);
    }
    const CommitResult result = FillAndRename(target, std::move(file), temporary, fill);
    if (result.failed()) ::unlinkat(target.folderFd, temporary.c_str(), 0);
    return result;
}

}  // namespace

CommitResult CommitFile(const CommitTarget& target, const Fill& fill) {
    switch (OccupantOf(target)) {
        case Occupant::kFolder:
            return {CommitStatus::kRefused, fmt::format("{}: a folder is in the way", target.shown)};
        case Occupant::kFile:
            if (!target.replace) return Taken(target);
            return CommitThroughTemporaryName(target, fill);
        case Occupant::kNothing: break;
    }
    if (UniqueFd unnamed = OpenUnnamed(target.folderFd)) return CommitUnnamed(target, std::move(unnamed), fill);
    return CommitThroughTemporaryName(target, fill);
}

}  // namespace cli::files
