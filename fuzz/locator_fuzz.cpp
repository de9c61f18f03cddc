// Arbitrary bytes as a self-extracting file: the payload locator walks them
// through VwStreamOpen with file ID 1827, over 64-bit and 32-bit positioning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "arcfilter/filter.h"
#include "counting_heap.h"
#include "scripted_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    th::CountingHeap::Reset();
    {
        th::ScriptedHost host;
        th::Stream* file = host.NewFile("host", std::vector<uint8_t>(data, data + size));
        file->info24 = size > 0 && (data[0] & 1) ? -1 : 0;
        FilterProc* proc = VwAllocProc();
        uintptr_t local = 0;
        VwLocalUp(0, &local, proc);
        OpenInfo info{};
        const uint16_t result = VwStreamOpen(file, ARCFILTER_FILE_ID_7Z_SFX, nullptr, &info, proc);
        if (result != 0 && result != 9 && result != 11 && result != 14) std::abort();
        if (result == 0) {
            // A range was found and the archive opened over it: it starts
            // where the last section's raw data ends, within 32 bits.
            th::Stream* range = host.Find("range");
            if (range == nullptr || range->data.size() > size) std::abort();
        }
        VwStreamClose(nullptr, proc);
        VwFreeProc(proc);
        if (host.OpenStreams() != 0 || host.AnyClosedTwice()) std::abort();
    }
    const th::HeapCounts heap = th::CountingHeap::Counts();
    if (heap.live != 0 || heap.badFrees != 0) std::abort();
    return 0;
}
