// A descriptor with one owner, closed when the owner goes: the platform
// layer's file.
#pragma once

#include "platform/file_system.h"

namespace cli::files {

using UniqueFd = platform::File;

}  // namespace cli::files
