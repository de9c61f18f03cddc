#include "cli/files/dos_time.h"

#include "calendar/civil_days.h"
#include "refhost/driver/dos_stamp.h"

namespace cli::files {

timespec TimeOfDosStamp(uint32_t stamp, StampZone zone) {
    const refhost::DosDateTime t = refhost::DecodeDosStamp(stamp);
    const auto year = static_cast<int>(t.year);
    const auto month = static_cast<int>(t.month);
    const auto day = static_cast<int>(t.day);
    const auto hour = static_cast<int>(t.hour);
    const auto minute = static_cast<int>(t.minute);
    const auto second = static_cast<int>(t.second);
    if (zone == StampZone::kUtc) {
        // Fields past their range (month 0, hour 31) carry over, as they
        // would through timegm.
        const int64_t seconds = calendar::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
        return {static_cast<time_t>(seconds), 0};
    }
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // Whether daylight saving time holds then is the zone's to say.
    fields.tm_isdst = -1;
    return {mktime(&fields), 0};
}

}  // namespace cli::files
