#include "filter/dos_stamp.h"

namespace {

constexpr uint32_t kDosEpoch = 315532800u;        // 1980-01-01 00:00:00
constexpr uint32_t kEarliestStamp = 0x00210000u;  // 1980-01-01 00:00:00

struct CivilDate {
    uint32_t year;   // Gregorian
    uint32_t month;  // 1..12
    uint32_t day;    // 1..31
};

// Days since 1970-01-01 to a Gregorian date (H. Hinnant's civil_from_days,
// restricted to non-negative day counts).
CivilDate CivilFromDays(uint32_t days) {
    const uint32_t z = days + 719468u;
    const uint32_t era = z / 146097u;
    const uint32_t doe = z - era * 146097u;
    const uint32_t yoe = (doe - doe / 1460u + doe / 36524u - doe / 146096u) / 365u;
    const uint32_t doy = doe - (365u * yoe + yoe / 4u - yoe / 100u);
    const uint32_t mp = (5u * doy + 2u) / 153u;
    const uint32_t day = doy - (153u * mp + 2u) / 5u + 1u;
    const uint32_t month = mp < 10u ? mp + 3u : mp - 9u;
    const uint32_t year = yoe + era * 400u + (month <= 2u ? 1u : 0u);
    return {year, month, day};
}

}  // namespace

uint32_t TimeToDosStamp(uint32_t seconds) {
    // A DOS stamp cannot express a time before 1980: give the earliest one
    // rather than a wrapped year.
    if (seconds < kDosEpoch) return kEarliestStamp;

    const uint32_t secondOfDay = seconds % 86400u;
    const uint32_t hour = secondOfDay / 3600u;
    const uint32_t minute = secondOfDay / 60u % 60u;
    const uint32_t second = secondOfDay % 60u;
    const uint32_t time = (second / 2u) | (minute << 5) | (hour << 11);

    const CivilDate date = CivilFromDays(seconds / 86400u);
    const uint32_t dosYear = date.year - 1980u;  // at most 126 for a u32 input
    return time | (date.day << 16) | (date.month << 21) | (dosYear << 25);
}
