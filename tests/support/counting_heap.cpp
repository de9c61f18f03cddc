#include "counting_heap.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#ifndef _WIN32
#include "standins/winplat.h"
#endif

namespace th {
namespace {

struct State {
    std::mutex mutex;
    std::unordered_map<void*, size_t> blocks;
    HeapCounts counts;
    long failAfter = -1;
    size_t lastSize = 0;
};

State& S() {
    static State* state = new State;  // never destroyed: the filter may free during exit
    return *state;
}

#ifndef _WIN32
int g_heapHandle;  // the handle GetProcessHeap hands out
#endif

}  // namespace

#ifdef _WIN32
bool CountingHeap::Supported() { return false; }
#else
bool CountingHeap::Supported() { return true; }
#endif

HeapCounts CountingHeap::Counts() {
    std::lock_guard lock(S().mutex);
    return S().counts;
}

void CountingHeap::Reset() {
    std::lock_guard lock(S().mutex);
    S().counts = {};
    // Blocks from before the reset are still out. Starting at zero would send `live` negative once
    // they are freed.
    S().counts.live = static_cast<long>(S().blocks.size());
    S().failAfter = -1;
}

void CountingHeap::FailAfter(long n) {
    std::lock_guard lock(S().mutex);
    S().failAfter = n;
}

size_t CountingHeap::LastSize() {
    std::lock_guard lock(S().mutex);
    return S().lastSize;
}

}  // namespace th

#ifndef _WIN32
using th::S;

// Default visibility keeps the symbol exported even when the build hides symbols, which
// interposition depends on.
extern "C" __attribute__((visibility("default"))) HANDLE GetProcessHeap(void) { return &th::g_heapHandle; }

extern "C" __attribute__((visibility("default"))) void* HeapAlloc(HANDLE heap, DWORD flags, size_t bytes) {
    std::lock_guard lock(S().mutex);
    if (heap != &th::g_heapHandle || flags != 0) return nullptr;  // the filter passes flags 0
    // After FailAfter(2) two allocations succeed, the third returns null, and the counter goes to
    // -1, so later ones succeed again. The failed call is not counted.
    if (S().failAfter == 0) {
        S().failAfter = -1;
        return nullptr;
    }
    if (S().failAfter > 0) --S().failAfter;
    // A request for zero bytes still gets a block of its own; the table and LastSize keep the
    // requested 0.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    S().blocks[block] = bytes;
    ++S().counts.allocations;
    ++S().counts.live;
    S().lastSize = bytes;
    return block;
}

extern "C" __attribute__((visibility("default"))) BOOL HeapFree(HANDLE heap, DWORD flags, void* block) {
    std::lock_guard lock(S().mutex);
    auto it = S().blocks.find(block);
    // A block missing from the table, such as one already freed, is counted and never reaches
    // free.
    if (heap != &th::g_heapHandle || flags != 0 || it == S().blocks.end()) {
        ++S().counts.badFrees;
        return 0;
    }
    S().blocks.erase(it);
    std::free(block);
    ++S().counts.frees;
    --S().counts.live;
    return 1;
}
#endif
