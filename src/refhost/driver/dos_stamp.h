// The rows' DOS date-time stamps, read back into calendar fields and text.
#pragma once

#include <cstdint>
#include <string>

namespace refhost {

struct DosDateTime {
    unsigned year, month, day, hour, minute, second;
};

DosDateTime DecodeDosStamp(uint32_t stamp);
// "YYYY-MM-DDTHH:MM:SS", or with a space in place of the T.
std::string FormatDosStamp(uint32_t stamp, char separator = 'T');
// The same text appended to `out`, which a listing does row by row.
void AppendDosStamp(std::string& out, uint32_t stamp, char separator = 'T');

}  // namespace refhost
