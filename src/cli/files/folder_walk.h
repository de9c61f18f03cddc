// The walk from the target folder down to an entry's folder: one folder at
// a time, each created where missing, none reached through a link.
#pragma once

#include <span>
#include <string>

#include "cli/files/unique_fd.h"

namespace cli::files {

enum class WalkStatus {
    kOpen,
    kNotAFolder,  // a link or a file stands where a folder goes
    kDiskFull,    // no space, inodes or quota left for a new folder
    kFailed,      // the system refused for another reason (permission, read-only file system, ...)
};

struct FolderChain {
    UniqueFd fd;  // the last folder, open when `status` is kOpen
    WalkStatus status = WalkStatus::kOpen;
    std::string why;  // what went wrong, with the system's reason
};

// Opens (creating where missing) the folders `folders`, each below the one
// before, starting below the folder open at `rootFd`, never following a
// link. Gives the last one (a copy of `rootFd` when `folders` is empty).
FolderChain OpenFolderChain(int rootFd, std::span<const std::string> folders);

}  // namespace cli::files
