// The one calendar the filter, the host and the command share: dates to
// days and back over the DOS years (1980-2107) and their edges, leap days,
// and fields past their range, which carry over as timegm carries them (a
// DOS stamp can hold month 0 or 15, day 0 or 31 of any month).
#include "calendar/civil_days.h"

#include <gtest/gtest.h>

namespace {

struct DateCase {
    int year, month, day;
    int64_t days;  // from 1970-01-01
    bool valid;
    const char* what;
};

const DateCase kDates[] = {
    {1969, 12, 31, -1, true, "the day before the epoch"},
    {1970, 1, 1, 0, true, "the epoch"},
    {1980, 1, 1, 3652, true, "the first DOS day"},
    {1980, 2, 29, 3711, true, "a leap day"},
    {2000, 2, 29, 11016, true, "2000 is a leap year"},
    {2100, 2, 29, 47541, false, "2100 is not: its 29 February is 1 March"},
    {1900, 2, 29, -25508, false, "nor is 1900"},
    {2107, 12, 31, 50402, true, "the last DOS day"},
    {1980, 0, 1, 3621, false, "month 0 is December of the year before"},
    {1980, 13, 31, 4048, false, "month 13 is January of the year after"},
    {2107, 15, 31, 50493, false, "month 15 of the last DOS year"},
    {1981, 2, 31, 4079, false, "31 February is 3 March"},
    {1980, 1, 0, 3651, false, "day 0 is the last of the month before"},
};

TEST(CivilDays, DatesToDaysAndBack) {
    for (const DateCase& c : kDates) {
        EXPECT_EQ(calendar::DaysFromCivil(c.year, c.month, c.day), c.days) << c.what;
        EXPECT_EQ(calendar::IsCivilDate(c.year, c.month, c.day), c.valid) << c.what;
        if (!c.valid) continue;
        const calendar::CivilDate date = calendar::CivilFromDays(c.days);
        EXPECT_EQ(date.year, c.year) << c.what;
        EXPECT_EQ(date.month, static_cast<unsigned>(c.month)) << c.what;
        EXPECT_EQ(date.day, static_cast<unsigned>(c.day)) << c.what;
    }
}

}  // namespace
