// The modification time a file takes from its entry's DOS date-time stamp.
#pragma once

#include <cstdint>
#include <ctime>

namespace cli::files {

// How a stamp's date and time are read: as UTC (a 7z's stamps come from
// UTC times), or as the local zone's wall-clock time (a Cabinet stores
// its times so, as DOS did).
enum class StampZone { kUtc, kLocal };

// The stamp's date and time read in `zone`, whole seconds.
timespec TimeOfDosStamp(uint32_t stamp, StampZone zone);

}  // namespace cli::files
