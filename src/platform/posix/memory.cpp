#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

size_t PageSize() {
    static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

void* MapPages(size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void UnmapPages(void* block, size_t bytes) { ::munmap(block, bytes); }

// A private anonymous page given back reads as zeros when next touched.
void DiscardPages(void* block, size_t bytes) { ::madvise(block, bytes, MADV_DONTNEED); }

size_t HeapBlockSize(void* block) { return ::malloc_usable_size(block); }

}  // namespace platform
