#include "filter/dos_stamp.h"

#include <gtest/gtest.h>

namespace {

struct StampCase {
    uint32_t seconds;
    // Date in the high half, time in the low: 0x3A4DBBEF holds year 1980+29, month 2, day 13, then
    // 23:31 and 15 two-second units.
    uint32_t stamp;
    const char* what;
};

// Gregorian calendar throughout; a time before 1980 gives the earliest stamp.
const StampCase kCases[] = {
    {315532800u, 0x00210000u, "1980-01-01 00:00:00"},
    {315532859u, 0x0021001Du, "1980-01-01 00:00:59, odd second halves down"},
    {951782400u, 0x285D0000u, "2000-02-29 00:00:00"},
    {951868800u, 0x28610000u, "2000-03-01 00:00:00"},
    {1000000000u, 0x2B290DD4u, "2001-09-09 01:46:40"},
    {1234567890u, 0x3A4DBBEFu, "2009-02-13 23:31:30"},
    {1078012800u, 0x305D0000u, "2004-02-29, a leap day"},
    {4107456000u, 0xF05C0000u, "2100-02-28 00:00:00"},
    {4107542400u, 0xF0610000u, "2100-03-01: 2100 is not a leap year"},
    {4294967295u, 0xFC473387u, "2106-02-07 06:28:14, the largest input"},
    {0u, 0x00210000u, "1970: before DOS time"},
    {315532799u, 0x00210000u, "1979-12-31 23:59:59"},
};

TEST(TimeToDosStamp, ConvertsCalendarTimes) {
    for (const auto& c : kCases) {
        EXPECT_EQ(TimeToDosStamp(c.seconds), c.stamp) << c.what;
    }
}

// Walks every day from 1980 to 2106 against an independent day count.
TEST(TimeToDosStamp, EveryDayRoundTrips) {
    auto isLeap = [](uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    const uint32_t monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Held in 64 bits so that the step past 0xFFFFFFFF ends the loops; 32 bits would wrap round to
    // 1970.
    uint64_t t = 315532800u + 43200u + 3u * 3600u + 25u * 60u + 8u;  // 15:25:08 each day
    for (uint32_t year = 1980; t <= 0xFFFFFFFFu; ++year) {
        for (uint32_t month = 1; month <= 12 && t <= 0xFFFFFFFFu; ++month) {
            const uint32_t days = monthDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
            for (uint32_t day = 1; day <= days && t <= 0xFFFFFFFFu; ++day, t += 86400u) {
                const uint32_t expected =
                    ((year - 1980u) << 25) | (month << 21) | (day << 16) | (15u << 11) | (25u << 5) | 4u;
                ASSERT_EQ(TimeToDosStamp(static_cast<uint32_t>(t)), expected) << year << "-" << month << "-" << day;
            }
        }
    }
}

}  // namespace
