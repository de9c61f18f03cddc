// The filter's own cost, against an in-memory host that does as little as
// a host can: nanoseconds per listed row, and the throughput of VwDoSpecial
// next to the same host driven by a plain copy loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "arcfilter/filter.h"
#include "standins/path_query.h"

namespace {

constexpr size_t kEntryBytes = 64u << 20;
const std::u16string kPath = u"folder/another folder/file-name-0001.txt";  // 40 units
// The literal's size counts its terminating null: 41 units of 2 bytes make 82, and 82 / 2 - 1
// gives 40.
static_assert(sizeof(u"folder/another folder/file-name-0001.txt") / 2 - 1 == 40);

// One type plays every role: the entry uses data, size and position, the archive only entryCount,
// a destination only sink and sinkPosition. Deriving from HostIO lets each operation cast the
// pointer it receives back to its stream.
struct MemoryStream : HostIO {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    uint8_t* sink = nullptr;
    size_t sinkPosition = 0;
    uint32_t entryCount = 0;
};

MemoryStream g_entry;
std::vector<uint8_t> g_source(kEntryBytes, 0x5A);
std::vector<uint8_t> g_sink(kEntryBytes);

int32_t Close(HostIO*) { return 0; }
int32_t Read(HostIO* io, void* buffer, uint32_t count, uint32_t* got) {
    auto* s = static_cast<MemoryStream*>(io);
    // The count is clamped to what is left, so position never passes size and the subtraction
    // cannot wrap. At the end n is 0 and the status is still 0; a zero count is the only sign of
    // end of data.
    const size_t n = std::min<size_t>(count, s->size - s->position);
    std::memcpy(buffer, s->data + s->position, n);
    s->position += n;
    *got = static_cast<uint32_t>(n);
    return 0;
}
int32_t Write(HostIO* io, const void* buffer, uint32_t count, uint32_t* put) {
    auto* s = static_cast<MemoryStream*>(io);
    // There is no bounds check: the sink must have room for every byte written since sinkPosition
    // was last reset.
    std::memcpy(s->sink + s->sinkPosition, buffer, count);
    s->sinkPosition += count;
    *put = count;
    return 0;
}
int32_t Info(HostIO*, uint32_t id, void* out) {
    switch (id) {
        case HOSTIO_INFO_ENTRY_SIZE:
        case HOSTIO_INFO_ENTRY_TIME: {
            const uint32_t v = 1000000000u;
            std::memcpy(out, &v, 4);
            return 0;
        }
        case kInfoEntryPathUtf16: {
            auto* q = static_cast<EntryPathQuery*>(out);
            // The query borrows kPath's storage, which lives as long as the program, so nothing is
            // allocated or copied per row.
            q->units = reinterpret_cast<const uint16_t*>(kPath.data());
            q->length = static_cast<uint32_t>(kPath.size());
            return 0;
        }
        default: return 0;
    }
}
MemoryStream g_archive;
MemoryStream g_file;
int32_t OpenEntry(HostIO** slot, uint32_t, void* params, uint32_t) {
    const auto* p = static_cast<const EntryOpenParams*>(params);
    // This ends a listing: with 10000 entries, indexes 0 to 9999 open and 10000 is refused.
    if (p->entryIndex >= g_archive.entryCount) return HOSTIO_NO_ENTRY;
    // All entries share g_entry, so each open must rewind it, or a second copy would find no bytes
    // left.
    g_entry.position = 0;
    *slot = &g_entry;
    return 0;
}
int32_t OpenArchive(HostIO** slot, uint32_t, void*, uint32_t) {
    *slot = &g_archive;
    return 0;
}

void Init() {
    static bool done = false;
    if (done) return;
    done = true;
    for (MemoryStream* s : {&g_entry, &g_archive, &g_file}) {
        s->IOClose = &Close;
        s->IORead = &Read;
        s->IOWrite = &Write;
        s->IOGetInfo = &Info;
        s->IOOpen = &OpenEntry;
    }
    // Must follow the loop, which has just given g_file the entry opener as well.
    g_file.IOOpen = &OpenArchive;
    g_entry.data = g_source.data();
    g_entry.size = g_source.size();
}

void NoOp(uintptr_t, uintptr_t) {}
uint16_t Go(uint16_t, uint32_t, uintptr_t, uintptr_t) { return 0; }

FilterProc* OpenInstance(uint32_t entries) {
    Init();
    g_archive.entryCount = entries;
    FilterProc* proc = VwAllocProc();
    uintptr_t local = 0;
    // Fills every output slot with a dummy routine, so it has to come before the VwSetSoRtn calls
    // or it would overwrite them.
    VwLocalUp(0, &local, proc);
    VwSetSoRtn(SO_BREAK, reinterpret_cast<void*>(&Go), proc);
    VwSetSoRtn(SO_ROW_BEGIN, reinterpret_cast<void*>(&NoOp), proc);
    OpenInfo info{};
    VwStreamOpen(&g_file, ARCFILTER_FILE_ID_7Z, nullptr, &info, proc);
    return proc;
}

void BM_ListRow(benchmark::State& state) {
    constexpr uint32_t kEntries = 10000;
    FilterProc* proc = OpenInstance(kEntries);
    uint32_t rows = 0;
    // The unary plus turns the captureless lambda into a plain function pointer, which the cast
    // needs. Its counter argument is the address of rows, passed through VwSetUser below.
    VwSetSoRtn(SO_CHAR_END, reinterpret_cast<void*>(+[](uint16_t, uintptr_t counter, uintptr_t) {
                   ++*reinterpret_cast<uint32_t*>(counter);
               }),
               proc);
    VwSetUser(reinterpret_cast<uintptr_t>(&rows), 0, proc);
    for (auto _ : state) {
        const uint16_t start = 0;
        // Puts the listing position back to entry 0; otherwise each later iteration would resume
        // where the previous one stopped.
        VwSetData(&start, proc);
        rows = 0;
        VwStreamRead(nullptr, proc);
        if (rows != kEntries) state.SkipWithError("listing did not list every entry");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    // The rate is rows per second and the inversion makes it seconds per row: 1000000 rows in 0.05
    // s give 0.00000005, that is 50 ns.
    state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * kEntries),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    VwStreamClose(nullptr, proc);
    VwFreeProc(proc);
}
BENCHMARK(BM_ListRow);

void BM_ExtractThroughFilter(benchmark::State& state) {
    FilterProc* proc = OpenInstance(1);
    MemoryStream dest;
    dest.IOWrite = &Write;
    dest.sink = g_sink.data();
    for (auto _ : state) {
        // The sink holds exactly one entry, so without this reset the second iteration would write
        // past its end.
        dest.sinkPosition = 0;
        ExtractRequest request{};
        request.dest = &dest;
        request.kind = EXTRACT_BY_NUMBER;
        // Numbers start at 1 while indexes start at 0, so this is the single entry at index 0.
        request.number = 1;
        uint16_t result = 0;
        VwDoSpecial(nullptr, &request, nullptr, nullptr, &result, nullptr, proc);
        if (result != 0 || dest.sinkPosition != kEntryBytes) state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEntryBytes));
    VwStreamClose(nullptr, proc);
    VwFreeProc(proc);
}
BENCHMARK(BM_ExtractThroughFilter)->Unit(benchmark::kMillisecond);

// The same bytes through the same host operations, by a bare loop.
void BM_ExtractBareLoop(benchmark::State& state) {
    Init();
    MemoryStream dest;
    dest.IOWrite = &Write;
    dest.sink = g_sink.data();
    static uint8_t buffer[ARCFILTER_COPY_CHUNK];
    for (auto _ : state) {
        dest.sinkPosition = 0;
        // No IOOpen runs in this loop, so the rewind that OpenEntry does for the filter is done by
        // hand.
        g_entry.position = 0;
        uint32_t got = 0;
        uint32_t put = 0;
        // Calling through the stream's pointers keeps the indirect calls in the measured cost.
        while (g_entry.IORead(&g_entry, buffer, sizeof buffer, &got) == 0 && got > 0) {
            dest.IOWrite(&dest, buffer, got, &put);
        }
        benchmark::DoNotOptimize(dest.sinkPosition);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEntryBytes));
}
BENCHMARK(BM_ExtractBareLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
