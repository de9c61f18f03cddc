#include "platform/memory.h"

#include <malloc.h>
#include <windows.h>

namespace platform {

size_t PageSize() {
    static const size_t page = [] {
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        return static_cast<size_t>(info.dwPageSize);
    }();
    return page;
}

// Committed pages are zero and take no memory until first touched.
void* MapPages(size_t bytes) { return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void UnmapPages(void* block, size_t) { ::VirtualFree(block, 0, MEM_RELEASE); }

// Decommitted, the pages' memory is the system's again; committed anew,
// they read as zeros, as a discarded page does on Linux. (MEM_RESET would
// leave them holding either their old bytes or zeros.)
void DiscardPages(void* block, size_t bytes) {
    if (::VirtualFree(block, bytes, MEM_DECOMMIT)) ::VirtualAlloc(block, bytes, MEM_COMMIT, PAGE_READWRITE);
}

size_t HeapBlockSize(void* block) { return ::_msize(block); }

}  // namespace platform
