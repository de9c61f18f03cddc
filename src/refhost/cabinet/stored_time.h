// An entry's modification time, from the date and time its cabinet stores.
#pragma once

#include <mspack.h>

#include <cstdint>

#include "calendar/civil_days.h"

namespace refhost {

// The stored date and time read as UTC, so that the row shows exactly
// them whatever the zone; false for fields no calendar has. Computed
// rather than asked of timegm, which costs more than the rest of an
// entry's catalogue row; inline, as it is called for every entry.
inline bool StoredTime(const mscabd_file& file, int64_t* seconds) {
    const int year = file.date_y, month = file.date_m, day = file.date_d;
    const int hour = file.time_h, minute = file.time_m, second = file.time_s;
    if (!calendar::IsCivilDate(year, month, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59)
        return false;
    *seconds = calendar::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

}  // namespace refhost
