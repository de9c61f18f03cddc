// The instance record: allocation, release, the saved listing position and
// the user values.
#include <cstring>

#include "filter/filter_proc.h"
#include "standins/winplat.h"

extern "C" FilterProc* VwAllocProc(void) {
    void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(FilterProc));
    if (block == nullptr) return nullptr;
    // HeapAlloc is not asked for zeroed memory, so this is what makes the stream pointers and
    // callback slots start out null.
    std::memset(block, 0, sizeof(FilterProc));
    auto* proc = static_cast<FilterProc*>(block);
    proc->self = proc;
    return proc;
}

extern "C" void VwFreeProc(FilterProc* proc) {
    if (proc->self != nullptr) HeapFree(GetProcessHeap(), 0, proc->self);
}

extern "C" void VwGetData(void* data, FilterProc* proc) { std::memcpy(data, &proc->nextEntry, sizeof proc->nextEntry); }

extern "C" void VwSetData(const void* data, FilterProc* proc) {
    std::memcpy(&proc->nextEntry, data, sizeof proc->nextEntry);
    // Without this, VwStreamRead would report the end at once after a listing that had reached
    // index 65535, whatever position was just restored.
    proc->listedLastIndex = 0;
}

extern "C" void VwSetUser(SoUser user1, SoUser user2, FilterProc* proc) {
    proc->user1 = user1;
    proc->user2 = user2;
}
