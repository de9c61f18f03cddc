// Calendar time read as UTC, whatever the process's time zone.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// The seconds since 1970-01-01 00:00:00 UTC of the UTC calendar time
// `fields` (from 1970 on), fields past their range carrying over (a 13th
// month is January of the next year); -1 when it is not representable.
int64_t UtcSeconds(std::tm fields);

}  // namespace platform
