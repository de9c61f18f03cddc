// Permission bits and modification times of folders, set once everything
// inside them is written: a folder that may not be written to (0555) would
// refuse its own files, one that may not be entered would hide its
// subfolders, and each file made in a folder moves its time.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cli/files/folder_walk.h"

namespace cli::files {

struct FolderModeFailure {
    std::vector<std::string> folder;  // below the target folder
    WalkStatus status = WalkStatus::kFailed;
    std::string why;
};

class FolderModes {
public:
    // The folder's bits and time, either of them or both, kept for Apply;
    // a later call for the same folder wins.
    void Add(std::vector<std::string> folder, std::optional<mode_t> mode,
             std::optional<timespec> modified = std::nullopt);
    // Sets every kept folder's bits, masked by `umask` and without
    // set-user-ID, set-group-ID or sticky bits, and its modification time,
    // deepest folders first; each folder is reached without following a
    // link. A time that cannot be set fails nothing, as for a file. Gives
    // what failed.
    std::vector<FolderModeFailure> Apply(int rootFd, mode_t umask);

private:
    struct Pending {
        std::vector<std::string> folder;
        std::optional<mode_t> mode;
        std::optional<timespec> modified;
    };
    std::vector<Pending> pending_;
};

// The process's umask, read without changing it for longer than two calls;
// read it before other threads create files.
mode_t CurrentUmask();

}  // namespace cli::files
