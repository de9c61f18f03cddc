// The table of host output routines kept in each instance.
#include "filter/filter_proc.h"

extern "C" uint32_t SODummy(void) { return 0; }

extern "C" void VwLocalUp(uintptr_t value, uintptr_t* destination, FilterProc* proc) {
    *destination = value;
    for (SoRoutine& slot : proc->soRtns) slot = reinterpret_cast<SoRoutine>(&SODummy);
}

extern "C" void VwLocalDown(uintptr_t value, uintptr_t* destination) { *destination = value; }

extern "C" void VwSetSoRtn(int16_t id, void* routine, FilterProc* proc) {
    SoRoutine r = routine != nullptr ? reinterpret_cast<SoRoutine>(routine) : reinterpret_cast<SoRoutine>(&SODummy);
    if (id < SO_ID_MIN || id > SO_ID_MAX) return;
    proc->soRtns[id - 1] = r;
}
