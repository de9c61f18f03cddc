#include "filter/dos_stamp.h"

#include "calendar/civil_days.h"

namespace {

constexpr uint32_t kDosEpoch = 315532800u;        // 1980-01-01 00:00:00
constexpr uint32_t kEarliestStamp = 0x00210000u;  // 1980-01-01 00:00:00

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

    const calendar::CivilDate date = calendar::CivilFromDays(seconds / 86400u);
    const auto dosYear = static_cast<uint32_t>(date.year - 1980);  // at most 126 for a u32 input
    return time | (date.day << 16) | (date.month << 21) | (dosYear << 25);
}
