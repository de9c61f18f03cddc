// VwGetRtns and the routines that have no work to do.
#include "arcfilter/filter.h"

namespace {

template <typename Fn>
FilterRoutine AsRoutine(Fn fn) {
    return reinterpret_cast<FilterRoutine>(fn);
}

void SetNull(FilterRtns* table, int first, int last) {
    for (int i = first; i <= last; ++i) table->slot[i] = nullptr;
}

}  // namespace

extern "C" void VwGetRtns(FilterRtns* table, uint16_t version) {
    SetNull(table, 34, 35);
    if (version == 0) return;

    FilterRoutine* s = table->slot;
    s[FILTER_SLOT_STREAM_OPEN] = AsRoutine(&VwStreamOpen);
    s[FILTER_SLOT_STREAM_SECTION] = AsRoutine(&VwStreamSection);
    s[FILTER_SLOT_STREAM_READ] = AsRoutine(&VwStreamRead);
    s[FILTER_SLOT_STREAM_TELL] = AsRoutine(&VwStreamTell);
    s[FILTER_SLOT_STREAM_SEEK] = AsRoutine(&VwStreamSeek);
    s[FILTER_SLOT_GET_INFO] = AsRoutine(&VwGetInfo);
    s[FILTER_SLOT_GET_DATA] = AsRoutine(&VwGetData);
    s[FILTER_SLOT_SET_DATA] = AsRoutine(&VwSetData);
    s[FILTER_SLOT_LOCAL_UP] = AsRoutine(&VwLocalUp);
    s[FILTER_SLOT_LOCAL_DOWN] = AsRoutine(&VwLocalDown);
    s[FILTER_SLOT_ALLOC_PROC] = AsRoutine(&VwAllocProc);
    s[FILTER_SLOT_FREE_PROC] = AsRoutine(&VwFreeProc);
    s[FILTER_SLOT_SET_USER] = AsRoutine(&VwSetUser);
    s[FILTER_SLOT_SET_SO_RTN] = AsRoutine(&VwSetSoRtn);
    s[FILTER_SLOT_STREAM_CLOSE] = AsRoutine(&VwStreamClose);
    SetNull(table, 15, 16);
    s[FILTER_SLOT_STREAM_READ_RECORD] = AsRoutine(&VwStreamReadRecord);

    if (version >= 19) s[FILTER_SLOT_DO_SPECIAL] = AsRoutine(&VwDoSpecial);
    if (version >= 23) SetNull(table, 19, 22);
    if (version >= 30) SetNull(table, 23, 33);
}

extern "C" uint16_t VwStreamTell(void) { return 0; }
extern "C" uint16_t VwStreamSeek(void) { return 0; }
extern "C" void VwStreamReadRecord(void) {}
extern "C" void VwGetSectionDataFunc(void) {}
extern "C" void VwSetSectionDataFunc(void) {}
