// Dates of the proleptic Gregorian calendar as days counted from
// 1970-01-01, and back, through <chrono>'s calendar types. Header-only and
// free of exceptions, so the filter (built without exceptions or RTTI) and
// the reference host and the command, which are not its to depend on, share
// one calendar.
#pragma once

#include <chrono>
#include <cstdint>

namespace calendar {

struct CivilDate {
    int year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Whether `year`-`month`-`day` names a day of the calendar (a year within
// -32767..32767).
constexpr bool IsCivilDate(int year, int month, int day) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}}
        .ok();
}

// Days from 1970-01-01 to `year`-`month`-`day`. A month outside 1..12
// carries into the year and a day outside its month counts on from the
// month's first day, as timegm reads calendar fields.
constexpr int64_t DaysFromCivil(int year, int month, int day) {
    using namespace std::chrono;
    const year_month first = year_month{std::chrono::year{year}, January} + months{month - 1};
    return (sys_days{first / 1} + days{day - 1}).time_since_epoch().count();
}

// The date `days` after 1970-01-01 (before it when negative).
constexpr CivilDate CivilFromDays(int64_t days) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())};
}

}  // namespace calendar
