// The system's errors that mean the file system has no room left: no
// space, no inodes or no quota.
#pragma once

#include "platform/file_system.h"

namespace cli::files {

inline bool NoRoomLeft(int error) { return platform::NoRoomLeft(error); }

}  // namespace cli::files
