#include "platform/civil_time.h"

#include <gtest/gtest.h>

namespace {

struct Stamp {
    int year, month, day, hour, minute, second;
    int64_t seconds;
};

// Known stamps, the DOS range's ends among them, 2038's 32-bit end, and
// fields past their range carried over.
constexpr Stamp kStamps[] = {
    {1970, 1, 1, 0, 0, 0, 0},
    {1980, 1, 1, 0, 0, 0, 315532800},
    {2000, 2, 29, 12, 34, 56, 951827696},
    {2038, 1, 19, 3, 14, 8, 2147483648},
    {2107, 12, 31, 23, 59, 58, 4354819198},
    {1999, 13, 1, 0, 0, 0, 946684800},  // a 13th month: January 2000
    {2000, 3, 0, 0, 0, 0, 951782400},   // day 0 of March: 29 February
    {2000, 1, 1, 24, 0, 0, 946771200},  // hour 24: the next day
};

TEST(CivilTime, UtcSecondsOfKnownStamps) {
    for (const Stamp& stamp : kStamps) {
        std::tm fields{};
        fields.tm_year = stamp.year - 1900;
        fields.tm_mon = stamp.month - 1;
        fields.tm_mday = stamp.day;
        fields.tm_hour = stamp.hour;
        fields.tm_min = stamp.minute;
        fields.tm_sec = stamp.second;
        fields.tm_isdst = -1;
        EXPECT_EQ(platform::UtcSeconds(fields), stamp.seconds)
            << stamp.year << "-" << stamp.month << "-" << stamp.day << " " << stamp.hour << ":" << stamp.minute << ":"
            << stamp.second;
    }
}

}  // namespace
