#include "cli/files/dos_time.h"

#include "refhost/driver/dos_stamp.h"

namespace cli::files {

timespec TimeOfDosStamp(uint32_t stamp, StampZone zone) {
    const refhost::DosDateTime t = refhost::DecodeDosStamp(stamp);
    struct tm fields {};
    fields.tm_year = static_cast<int>(t.year) - 1900;
    fields.tm_mon = static_cast<int>(t.month) - 1;
    fields.tm_mday = static_cast<int>(t.day);
    fields.tm_hour = static_cast<int>(t.hour);
    fields.tm_min = static_cast<int>(t.minute);
    fields.tm_sec = static_cast<int>(t.second);
    if (zone == StampZone::kUtc) return {timegm(&fields), 0};
    // Whether daylight saving time holds then is the zone's to say.
    fields.tm_isdst = -1;
    return {mktime(&fields), 0};
}

}  // namespace cli::files
