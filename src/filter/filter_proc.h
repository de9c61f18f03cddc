// The per-instance record. The host never looks inside it; everything the
// filter knows about one archive lives here.
#pragma once

#include <cstdint>

#include "arcfilter/filter.h"

using SeekAdapterFn = int32_t (*)(HostIO* stream, uint16_t mode, int64_t offset);
using TellAdapterFn = int32_t (*)(HostIO* stream, uint64_t* position);
using SoRoutine = void (*)(void);

inline constexpr int kSoSlotCount = SO_ID_MAX;         // ids 1..141, slot id - 1
inline constexpr uint32_t kSectionAttr = 0x14B00000u;  // set by every open

struct FilterProc {
    // Per-file state, reset by VwStreamOpen.
    uint16_t nextEntry;  // index of the next entry to list; the saved position
    HostIO* hostIO;      // the host's stream; never closed here
    HostIO* rangeIO;     // payload range of a self-extracting file, owned
    HostIO* archiveIO;   // archive stream, owned
    uint32_t archiveType;
    uint32_t entryType;
    uint32_t sectionAttr;
    SeekAdapterFn seekFn;
    TellAdapterFn tellFn;
    // Set once the entry of index 65535 has been listed: the 16-bit position
    // cannot advance past it, so the listing reports the end instead of
    // wrapping to index 0. Cleared by VwStreamOpen and VwSetData.
    uint8_t listedLastIndex;

    // Survive every open and close.
    SoRoutine soRtns[kSoSlotCount];
    SoUser user1;
    SoUser user2;
    FilterProc* self;
};

static_assert(offsetof(FilterProc, nextEntry) == 0);
static_assert(offsetof(FilterProc, hostIO) == 8);
static_assert(offsetof(FilterProc, rangeIO) == 16);
static_assert(offsetof(FilterProc, archiveIO) == 24);
static_assert(offsetof(FilterProc, archiveType) == 32);
static_assert(offsetof(FilterProc, entryType) == 36);
static_assert(offsetof(FilterProc, sectionAttr) == 40);
static_assert(offsetof(FilterProc, seekFn) == 48);
static_assert(offsetof(FilterProc, tellFn) == 56);
static_assert(offsetof(FilterProc, listedLastIndex) == 64);
static_assert(offsetof(FilterProc, soRtns) == 72);
static_assert(offsetof(FilterProc, user1) == 72 + 8 * kSoSlotCount);
static_assert(sizeof(FilterProc) == 72 + 8 * kSoSlotCount + 24);
