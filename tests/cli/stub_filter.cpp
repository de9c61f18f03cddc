// A filter library with every routine a host requires, none of which does
// anything but GetInfo: it answers the file ID count, the IDs and the build
// stamp from stub_filter.h.
#include "stub_filter.h"

#include <cstring>

#include "arcfilter/filter.h"

namespace {

// Gives a host enough of a filter to query: VwGetRtns fills the routine table, and GetInfo is
// reached through its slot. GetInfo picks its answer by id, copies it to the caller's buffer and
// returns 1, or returns 0 with the buffer untouched for an id it does not know. It is given no
// buffer length, so the caller must provide room for the whole answer, which for the ID list is
// kFileIdCount 16-bit values.
uint16_t GetInfo(void* buffer, uint16_t id) {
    switch (id) {
        case 6: std::memcpy(buffer, &stub::kFileIdCount, sizeof stub::kFileIdCount); return 1;
        case 7:
            for (uint16_t i = 0; i < stub::kFileIdCount; ++i) {
                const uint16_t fileId = static_cast<uint16_t>(stub::kFirstFileId + i);
                // Copying bytes asks no alignment of the buffer; the ID at index 2 lands at byte
                // offset 4.
                std::memcpy(static_cast<char*>(buffer) + i * sizeof fileId, &fileId, sizeof fileId);
            }
            return 1;
        case 8: std::memcpy(buffer, stub::kBuildDate, sizeof stub::kBuildDate); return 1;
        case 9: std::memcpy(buffer, stub::kBuildTime, sizeof stub::kBuildTime); return 1;
        default: return 0;
    }
}

uint16_t StreamOpen(HostIO*, uint16_t, void*, OpenInfo*, FilterProc*) { return ARCFILTER_E_FAILED; }
// Fills both the section and the read slot.
uint16_t StreamStep(void*, FilterProc*) { return ARCFILTER_E_FAILED; }
void GetData(void*, FilterProc*) {}
void SetData(const void*, FilterProc*) {}
void LocalUp(uintptr_t, uintptr_t*, FilterProc*) {}
// Hands out no state, so FreeProc has nothing to release.
FilterProc* AllocProc() { return nullptr; }
void FreeProc(FilterProc*) {}
void SetUser(SoUser, SoUser, FilterProc*) {}
void SetSoRtn(int16_t, void*, FilterProc*) {}
void StreamClose(void*, FilterProc*) {}
uint16_t DoSpecial(void*, ExtractRequest*, void*, void*, uint16_t*, void*, FilterProc*) { return ARCFILTER_E_FAILED; }

// Brings routines of different signatures to the table's one type. A caller has to cast a slot
// back to the routine's own type before calling it.
template <typename Fn>
FilterRoutine Routine(Fn* routine) {
    return reinterpret_cast<FilterRoutine>(routine);
}

}  // namespace

// The table is cleared first, so a slot not set below does not keep what the caller had there. The
// second argument is ignored.
void VwGetRtns(FilterRtns* table, uint16_t) {
    *table = {};
    table->slot[FILTER_SLOT_STREAM_OPEN] = Routine(StreamOpen);
    table->slot[FILTER_SLOT_STREAM_SECTION] = Routine(StreamStep);
    table->slot[FILTER_SLOT_STREAM_READ] = Routine(StreamStep);
    table->slot[FILTER_SLOT_GET_INFO] = Routine(GetInfo);
    table->slot[FILTER_SLOT_GET_DATA] = Routine(GetData);
    table->slot[FILTER_SLOT_SET_DATA] = Routine(SetData);
    table->slot[FILTER_SLOT_LOCAL_UP] = Routine(LocalUp);
    table->slot[FILTER_SLOT_ALLOC_PROC] = Routine(AllocProc);
    table->slot[FILTER_SLOT_FREE_PROC] = Routine(FreeProc);
    table->slot[FILTER_SLOT_SET_USER] = Routine(SetUser);
    table->slot[FILTER_SLOT_SET_SO_RTN] = Routine(SetSoRtn);
    table->slot[FILTER_SLOT_STREAM_CLOSE] = Routine(StreamClose);
    table->slot[FILTER_SLOT_DO_SPECIAL] = Routine(DoSpecial);
}
