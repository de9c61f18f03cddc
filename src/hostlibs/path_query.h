// The info id by which the stand-in IOFillDPathNameW asks an entry stream
// for its path. Private to this project's hosts: any host stream that
// answers it gets its path through the stand-in.
#pragma once

#include <cstdint>

inline constexpr uint32_t kInfoEntryPathUtf16 = 0x41460001u;

// Filled by the stream; the units stay valid while the stream is open.
struct EntryPathQuery {
    const uint16_t* units;  // not NUL-terminated
    uint32_t length;        // in code units
};
