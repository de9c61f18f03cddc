// The process heap as the tests see it. On Linux the test program defines
// the heap functions itself, so the filter and the host library stand-ins
// bind to these by interposition: every block is counted and an allocation
// can be made to fail. On Windows the filter binds kernel32's heap and
// counting is not available.
#pragma once

#include <cstddef>

namespace th {

struct HeapCounts {
    long allocations = 0;
    long frees = 0;
    long live = 0;      // blocks allocated and not yet freed
    long badFrees = 0;  // frees of blocks the heap did not hand out
};

class CountingHeap {
public:
    static bool Supported();
    static HeapCounts Counts();
    static void Reset();
    // The allocation after `n` more successful ones returns null; -1 never.
    static void FailAfter(long n);
    static size_t LastSize();
};

}  // namespace th
