// What VwDoSpecial answers when the host fails the entry open. The low byte
// of the open record's flags decides before the status: bit 0x04 or 0x08
// gives 270, bit 0x02 makes the filter open again with the record as the
// host left it, bit 0x01 gives 11. With none of these bits set the status
// decides: -9 gives 9, -5 gives 37, -4 gives 15, -3 gives 13, any other 18.
// Other flag bits are not tested, and nothing is closed on this path.
#pragma once

#include <cstdint>

#include "arcfilter/filter.h"
#include "arcfilter/host_io.h"

namespace th {

// The code for an entry open that failed with `status` and left `flags` in
// the open record. On bit 0x02 the code is that of the repeated open,
// `repeated`: the fault sweeps fail a single call, so the repeat and the
// copy after it succeed and the extraction ends with 0.
constexpr uint16_t ExpectedEntryOpenCode(int32_t status, uint16_t flags, uint16_t repeated = ARCFILTER_OK) {
    if (flags & (HOSTIO_FLAG_04 | HOSTIO_FLAG_08)) return ARCFILTER_E_FLAG_04_08;
    if (flags & HOSTIO_FLAG_02) return repeated;
    if (flags & HOSTIO_FLAG_01) return ARCFILTER_E_FLAG_01;
    switch (status) {
        case HOSTIO_END_OF_DATA: return ARCFILTER_E_FAILED;
        case HOSTIO_NO_ENTRY: return ARCFILTER_E_NO_ENTRY;
        case HOSTIO_ERR_4: return ARCFILTER_E_NO_REQUEST;
        case HOSTIO_ERR_3: return ARCFILTER_E_STATUS_3;
        default: return ARCFILTER_E_OPEN_OTHER;
    }
}

// One open that fails for good: the host's status and flags, and the
// filter's code.
struct EntryOpenFailure {
    int32_t status;
    uint16_t flags;
    uint16_t result;
    const char* what;
};

// Every rule and every order between two rules, as plain numbers. A row
// whose deciding bit is 0x02 would open again, so none has one; the repeat
// is tested on its own.
inline constexpr EntryOpenFailure kEntryOpenFailures[] = {
    {-1, 0x04, 270, "bit 0x04"},
    {-1, 0x08, 270, "bit 0x08"},
    {-1, 0x0C, 270, "bits 0x04 and 0x08"},
    {-1, 0x06, 270, "bit 0x04 before bit 0x02"},
    {-1, 0x0A, 270, "bit 0x08 before bit 0x02"},
    {-1, 0x05, 270, "bit 0x04 before bit 0x01"},
    {-5, 0x01, 11, "bit 0x01 before the status"},
    {-9, 0x01, 11, "bit 0x01 before status -9"},
    {-1, 0xF1, 11, "bit 0x01 among bits that are not tested"},
    {-9, 0, 9, "status -9"},
    {-5, 0, 37, "status -5"},
    {-4, 0, 15, "status -4"},
    {-3, 0, 13, "status -3"},
    {-2, 0, 18, "another status"},
    {1, 0, 18, "a positive status"},
    {0x10000, 0, 18, "a status outside 16 bits"},
    {-3, 0xF0, 13, "bits 0x10 to 0x80 are not tested"},
    {-5, 0x100, 37, "bits above the low byte are not tested"},
};

// The rules and the table state the same mapping.
constexpr bool RulesMatchTheTable() {
    for (const EntryOpenFailure& row : kEntryOpenFailures) {
        if (ExpectedEntryOpenCode(row.status, row.flags) != row.result) return false;
    }
    return ExpectedEntryOpenCode(-1, 0x02) == 0 && ExpectedEntryOpenCode(-1, 0x03, 77) == 77 &&
           ExpectedEntryOpenCode(-5, 0x02, 77) == 77;
}
static_assert(RulesMatchTheTable());

}  // namespace th
