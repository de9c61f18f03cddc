/*
 * Unpacks a 32-bit stamp by shifts and masks and renders the fields as 19 characters of fixed
 * width. FormatDosStamp goes through AppendDosStamp, so both give the same text.
 */
#include "refhost/driver/dos_stamp.h"

namespace refhost {

DosDateTime DecodeDosStamp(uint32_t stamp) {
    // For 0x58CF6C3D the fields are 2024, 6, 15, 13, 33 and 58; seconds are stored halved, so 29
    // reads as 58. Nothing is range-checked here.
    return {1980u + (stamp >> 25), (stamp >> 21) & 0x0Fu, (stamp >> 16) & 0x1Fu,
            (stamp >> 11) & 0x1Fu, (stamp >> 5) & 0x3Fu,  (stamp & 0x1Fu) * 2u};
}

std::string FormatDosStamp(uint32_t stamp, char separator) {
    std::string text;
    AppendDosStamp(text, stamp, separator);
    return text;
}

void AppendDosStamp(std::string& out, uint32_t stamp, char separator) {
    // Written digit by digit: a listing formats one stamp per row.
    const DosDateTime t = DecodeDosStamp(stamp);
    char text[19];
    const auto two = [](char* at, unsigned value) {
        at[0] = static_cast<char>('0' + value / 10 % 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    two(text, t.year / 100);  // 1980..2107
    two(text + 2, t.year % 100);
    text[4] = '-';
    two(text + 5, t.month);
    text[7] = '-';
    two(text + 8, t.day);
    text[10] = separator;
    two(text + 11, t.hour);
    text[13] = ':';
    two(text + 14, t.minute);
    text[16] = ':';
    two(text + 17, t.second);
    out.append(text, sizeof text);
}

}  // namespace refhost
