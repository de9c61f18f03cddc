#pragma once

#include <cstdint>

// Seconds since 1970-01-01 00:00:00 to an MS-DOS date-time stamp: time in
// the low 16 bits, date in the high 16. No time zone is applied.
uint32_t TimeToDosStamp(uint32_t seconds);
