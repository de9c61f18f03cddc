// The walk from the target folder down to an entry's folder: one folder at
// a time, each created where missing, none reached through a link.
#pragma once

#include <span>
#include <string>

#include "cli/files/unique_fd.h"

namespace cli::files {

// Opens (creating where missing) the folders `folders`, each below the one
// before, starting below the folder open at `rootFd`, never following a
// link. Returns the last one (a copy of `rootFd` when `folders` is empty),
// or no descriptor with `why` set.
UniqueFd OpenFolderChain(int rootFd, std::span<const std::string> folders, std::string* why);

}  // namespace cli::files
