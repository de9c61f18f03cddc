// VwGetInfo: constants about the filter, and the file IDs of the format table.
#include <cstring>

#include "arcfilter/filter.h"
#include "filter/format_table.h"

namespace {

// __DATE__ is "Mmm dd yyyy" with a space before a one-digit day and
// __TIME__ "hh:mm:ss"; both honour SOURCE_DATE_EPOCH for reproducible builds.
constexpr char kBuildDate[12] = __DATE__;
constexpr char kBuildTime[9] = __TIME__;
static_assert(sizeof(__DATE__) == 12 && sizeof(__TIME__) == 9);

void PutU16(void* buffer, uint16_t value) { std::memcpy(buffer, &value, 2); }
void PutU32(void* buffer, uint32_t value) { std::memcpy(buffer, &value, 4); }

}  // namespace

extern "C" uint16_t VwGetInfo(void* buffer, uint16_t id) {
    switch (id) {
        case 1: PutU16(buffer, 2); break;
        case 2: PutU16(buffer, 64); break;
        case 3: PutU16(buffer, 4); break;
        case 4: PutU16(buffer, 400); break;
        case 5: PutU16(buffer, 440); break;
        case 6: PutU16(buffer, kFormatCount); break;
        case 7: {
            auto* out = static_cast<unsigned char*>(buffer);
            for (const FormatRow& row : kFormatTable) {
                PutU16(out, row.fileId);
                out += 2;
            }
            break;
        }
        case 8: std::memcpy(buffer, kBuildDate, sizeof kBuildDate); break;
        case 9: std::memcpy(buffer, kBuildTime, sizeof kBuildTime); break;
        case 10: PutU16(buffer, 0); break;
        case 11: PutU16(buffer, 0); break;
        case 12: PutU32(buffer, 0x12345678u); break;
        case 13: PutU32(buffer, 0); break;
        default: return 0;
    }
    return 1;
}
