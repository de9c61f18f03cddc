// Memory straight from the system, in whole pages, so that what is given
// back is gone from the process at once (a heap may keep freed blocks for
// later), and the size the heap gave a block.
#pragma once

#include <cstddef>

namespace platform {

// The size of the system's memory pages.
size_t PageSize();

// `bytes` (rounded up to whole pages) of zeroed memory, none of it
// resident until written; null when the system has none to give.
void* MapPages(size_t bytes);

// Returns a block of MapPages, of the size asked for then.
void UnmapPages(void* block, size_t bytes);

// Gives the pages from `block` (the start of a page) for `bytes` (whole
// pages) back to the system, the block staying mapped: they read as zeros
// when used again.
void DiscardPages(void* block, size_t bytes);

// The size of a block that malloc or calloc gave, at least the size asked
// for.
size_t HeapBlockSize(void* block);

}  // namespace platform
