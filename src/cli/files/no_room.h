// The system's errors that mean the file system has no room left: no
// space, no inodes (both ENOSPC) or no quota.
#pragma once

#include <cerrno>

namespace cli::files {

inline bool NoRoomLeft(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace cli::files
