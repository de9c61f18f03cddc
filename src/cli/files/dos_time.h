// The modification time a file takes from its entry's DOS date-time stamp.
#pragma once

#include <cstdint>
#include <ctime>

namespace cli::files {

// The stamp's date and time read as UTC, whole seconds.
timespec TimeOfDosStamp(uint32_t stamp);

}  // namespace cli::files
