#include "cli/files/file_commit.h"

#include <fmt/format.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "cli/files/no_room.h"
#include "cli/files/signal_cleanup.h"
#include "cli/files/unique_fd.h"
#include "platform/file_system.h"

namespace cli::files {

namespace {

// A temporary name that is taken already is drawn again, this many times.
constexpr int kNameAttempts = 16;

CommitStatus StatusForErrno(int error) {
    return NoRoomLeft(error) ? CommitStatus::kDiskFull : CommitStatus::kWriteFailed;
}

CommitResult SystemFailure(CommitStatus status, const CommitTarget& target, std::string_view what, int error) {
    return {status, fmt::format("{}: {}: {}", target.shown, what, platform::ErrorText(error))};
}

CommitResult SystemFailure(const CommitTarget& target, std::string_view what, int error) {
    return SystemFailure(StatusForErrno(error), target, what, error);
}

CommitResult Taken(const CommitTarget& target) {
    return {CommitStatus::kRefused, fmt::format("{}: exists; use --force to replace it", target.shown)};
}

CommitResult FolderInTheWay(const CommitTarget& target) {
    return {CommitStatus::kRefused, fmt::format("{}: a folder is in the way", target.shown)};
}

CommitResult FillFailed() { return {CommitStatus::kFillFailed, {}}; }

unsigned NewFileMode(const CommitTarget& target) { return target.mode & 0777; }

// kUnnamable: the system can give no file this name (on Windows, one with a
// character names may not hold).
enum class Occupant { kNothing, kFile, kFolder, kStreamDevice, kBlockDevice, kSocket, kUnnamable };

using platform::Kind;

bool IsDevice(Kind kind) { return kind == Kind::kFifo || kind == Kind::kCharacterDevice || kind == Kind::kBlockDevice; }

// What holds the name now. A link counts as a file, whatever it points to,
// but where devices are written into: a link whose final target is a fifo
// or a device (/dev/stdout) counts as that device, `*throughLink` set, and
// one to a socket (/dev/stdout of a service) as the socket.
Occupant OccupantOf(const CommitTarget& target, bool* throughLink = nullptr) {
    platform::FileInfo existing;
    if (!platform::InfoAt(target.folderFd, target.name.c_str(), false, &existing))
        return errno == EINVAL || errno == EILSEQ ? Occupant::kUnnamable : Occupant::kNothing;
    if (existing.kind == Kind::kFolder) return Occupant::kFolder;
    if (target.writeIntoDevices) {
        platform::FileInfo linked;
        if (existing.kind == Kind::kLink && platform::InfoAt(target.folderFd, target.name.c_str(), true, &linked) &&
            (IsDevice(linked.kind) || linked.kind == Kind::kSocket)) {
            if (throughLink != nullptr) *throughLink = true;
            existing = linked;
        }
        if (existing.kind == Kind::kFifo || existing.kind == Kind::kCharacterDevice) return Occupant::kStreamDevice;
        if (existing.kind == Kind::kBlockDevice) return Occupant::kBlockDevice;
        if (existing.kind == Kind::kSocket) return Occupant::kSocket;
    }
    return Occupant::kFile;
}

// Fills the file and sets its time; false when the fill failed. A time
// that cannot be set does not fail the file.
bool FillAndStamp(int fd, const CommitTarget& target, const Fill& fill) {
    if (!fill(fd)) return false;
    if (target.modified) platform::SetModified(fd, *target.modified);
    return true;
}

std::string TemporaryName() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format(".arcfilter-{:016x}.tmp", random());
}

// Links the unnamed file open at `fd` under `name` in `folderFd`; 0 or -1.
int LinkUnnamed(int fd, int folderFd, const char* name) { return platform::LinkUnnamed(fd, folderFd, name) ? 0 : -1; }

// Writes into the fifo or device under the name, or that a link under the
// name leads to (`throughLink`), as it is: no new file, no truncation, no
// time or mode of the entry. Opening a fifo waits until something reads
// it, as a shell's redirection into it does.
CommitResult WriteIntoDevice(const CommitTarget& target, const Fill& fill, bool throughLink) {
    UniqueFd device(platform::OpenForWriting(target.folderFd, target.name.c_str(), throughLink));
    if (!device) {
        const int error = errno;
        return SystemFailure(target, "cannot open for writing", error);
    }
    platform::FileInfo opened;
    if (!platform::InfoOf(device.get(), &opened) || !IsDevice(opened.kind)) {
        return {CommitStatus::kWriteFailed,
                fmt::format("{}: changed while it was opened; nothing was written", target.shown)};
    }
    if (!fill(device.get())) return FillFailed();
    if (platform::Close(device.release()) != 0) {
        const int error = errno;
        return SystemFailure(target, "cannot finish writing", error);
    }
    return {};
}

// A file without a name in the folder (O_TMPFILE), or none where the file
// system or the system has none (Windows). A file that never got its name
// vanishes with its descriptor, even when the process is killed.
UniqueFd OpenUnnamed(const CommitTarget& target) {
    if (!target.unnamedFiles) return {};
    return UniqueFd(platform::CreateUnnamed(target.folderFd, NewFileMode(target)));
}

// Closes the file just linked under the name; a close that fails takes
// the name away again.
CommitResult CloseLinked(const CommitTarget& target, UniqueFd file) {
    if (platform::Close(file.release()) != 0) {
        const int error = errno;
        platform::RemoveName(target.folderFd, target.name.c_str());
        return SystemFailure(target, "cannot finish writing", error);
    }
    return {};
}

// A new name: the unnamed file is filled, then linked under the name.
CommitResult CommitUnnamed(const CommitTarget& target, UniqueFd file, const Fill& fill) {
    if (!FillAndStamp(file.get(), target, fill)) return FillFailed();
    if (LinkUnnamed(file.get(), target.folderFd, target.name.c_str()) != 0) {
        const int error = errno;
        // A file that took the name meanwhile is not replaced.
        if (error == EEXIST) return Taken(target);
        return SystemFailure(target, "cannot give the file its name", error);
    }
    return CloseLinked(target, std::move(file));
}

// Finishes `file` (if still open) under `temporary` and renames it over
// the name; the temporary name is removed if either fails. Called with the
// terminating signals held and the temporary name armed for cleanup.
CommitResult RenameIntoPlace(const CommitTarget& target, UniqueFd file, const std::string& temporary) {
    const platform::PlaceStep failed =
        platform::PlaceFile(std::move(file), target.folderFd, temporary.c_str(), target.name.c_str(), target.replace);
    const int error = errno;
    switch (failed) {
        case platform::PlaceStep::kDone: return {};
        case platform::PlaceStep::kFinish: return SystemFailure(target, "cannot finish writing", error);
        case platform::PlaceStep::kRename: break;
    }
    if (error == EEXIST) return Taken(target);
    if (error == EISDIR) return FolderInTheWay(target);
    return SystemFailure(CommitStatus::kWriteFailed, target, "cannot rename into place", error);
}

// The unnamed file, filled, takes a temporary name and is renamed over the
// old file.
CommitResult RenameFilledOver(const CommitTarget& target, UniqueFd file) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string temporary = TemporaryName();
        const HeldSignals held;
        TemporaryNameCleanup cleanup;
        cleanup.Arm(target.folderFd, temporary);
        if (LinkUnnamed(file.get(), target.folderFd, temporary.c_str()) != 0) {
            const int error = errno;
            cleanup.Disarm();
            if (error == EEXIST) continue;
            return SystemFailure(target, "cannot give the file a temporary name", error);
        }
        cleanup.Made();
        return RenameIntoPlace(target, std::move(file), temporary);
    }
    return SystemFailure(target, "cannot give the file a temporary name", EEXIST);
}

// A replacement: the unnamed file is filled, then takes a temporary name
// and is renamed over the old file at once, so the name shows the old file
// until the instant it shows the new one, whole.
CommitResult CommitUnnamedOver(const CommitTarget& target, UniqueFd file, const Fill& fill) {
    if (!FillAndStamp(file.get(), target, fill)) return FillFailed();
    return RenameFilledOver(target, std::move(file));
}

// A folder without unnamed files: the file is written under a temporary
// name, which is removed again if anything fails or a terminating signal
// ends the process.
CommitResult CommitThroughTemporaryName(const CommitTarget& target, const Fill& fill) {
    TemporaryNameCleanup cleanup;
    std::string temporary;
    UniqueFd file;
    int error = 0;
    {
        const HeldSignals held;
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            temporary = TemporaryName();
            cleanup.Arm(target.folderFd, temporary);
            file.reset(platform::CreateNew(target.folderFd, temporary.c_str(), NewFileMode(target)));
            error = errno;
            if (file) {
                cleanup.Made();
                break;
            }
            cleanup.Disarm();
            if (error != EEXIST) break;
        }
    }
    if (!file) return SystemFailure(target, "cannot create a file", error);
    const bool filled = FillAndStamp(file.get(), target, fill);
    const HeldSignals held;
    CommitResult result = FillFailed();
    if (filled) {
        result = RenameIntoPlace(target, std::move(file), temporary);
    } else {
        platform::RemoveName(target.folderFd, temporary.c_str());
    }
    cleanup.Disarm();
    return result;
}

}  // namespace

CommitResult CommitRepeatableFill(const CommitTarget& target, const Fill& fill) {
    if (!target.writeIntoDevices) {
        if (UniqueFd unnamed = OpenUnnamed(target)) {
            if (FillAndStamp(unnamed.get(), target, fill)) {
                if (LinkUnnamed(unnamed.get(), target.folderFd, target.name.c_str()) == 0)
                    return CloseLinked(target, std::move(unnamed));
                // The name is taken: as CommitFile would have found it
                // before the fill, with the file filled already.
                if (errno == EEXIST) {
                    switch (OccupantOf(target)) {
                        case Occupant::kFolder: return FolderInTheWay(target);
                        case Occupant::kFile:
                            if (!target.replace) return Taken(target);
                            return RenameFilledOver(target, std::move(unnamed));
                        default: break;
                    }
                }
            }
        }
    }
    // Anything else that failed is met again from the start, in
    // CommitFile's order, which says what a failure is.
    return CommitFile(target, fill);
}

CommitResult CommitFile(const CommitTarget& target, const Fill& fill) {
    bool throughLink = false;
    switch (OccupantOf(target, &throughLink)) {
        case Occupant::kFolder: return FolderInTheWay(target);
        case Occupant::kSocket:
            return {CommitStatus::kRefused, fmt::format("{}: a socket is in the way", target.shown)};
        case Occupant::kStreamDevice: return WriteIntoDevice(target, fill, throughLink);
        case Occupant::kBlockDevice:
            if (!target.replace) {
                return {CommitStatus::kRefused,
                        fmt::format("{}: a block device; use --force to write into it", target.shown)};
            }
            return WriteIntoDevice(target, fill, throughLink);
        case Occupant::kFile:
            if (!target.replace) return Taken(target);
            if (UniqueFd unnamed = OpenUnnamed(target)) return CommitUnnamedOver(target, std::move(unnamed), fill);
            return CommitThroughTemporaryName(target, fill);
        case Occupant::kUnnamable: {
            const int error = errno;
            return SystemFailure(target, "cannot create a file", error);
        }
        case Occupant::kNothing: break;
    }
    if (UniqueFd unnamed = OpenUnnamed(target)) return CommitUnnamed(target, std::move(unnamed), fill);
    return CommitThroughTemporaryName(target, fill);
}

}  // namespace cli::files
