// The filter against a host whose every answer comes from the fuzz input:
// statuses, byte counts (also more than asked), flags, what an open leaves
// in the slot, and the output routines' answers. After each run every
// stream the filter opened must have been closed exactly once, no stream
// may have been used after its close, and the heap must balance.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "arcfilter/filter.h"
#include "counting_heap.h"
#include "fuzz_check.h"
#include "standins/path_query.h"

namespace {

struct FuzzStream;

struct FuzzHost {
    FuzzedDataProvider* in = nullptr;
    std::vector<std::unique_ptr<FuzzStream>> streams;
    FuzzStream* file = nullptr;
    int callsLeft = 4000;  // a host that never ends its data still ends the run

    FuzzStream* Make(bool openedByFilter, bool archive);
    int32_t Status() {
        if (--callsLeft < 0) return -9;
        static const int32_t kStatuses[] = {0, 0, 0, 0, -3, -4, -5, -9, -1, -2, 1, 0x10000, 0x7FFFFFFF};
        const uint8_t pick = in->ConsumeIntegral<uint8_t>();
        if (pick < sizeof kStatuses / sizeof kStatuses[0]) return kStatuses[pick];
        return pick < 200 ? 0 : in->ConsumeIntegral<int32_t>();
    }
};

struct FuzzStream : HostIO {
    FuzzHost* host = nullptr;
    bool openedByFilter = false;
    int closes = 0;
    std::u16string path = u"d/e";
};

FuzzHost* g_host;

FuzzStream* S(HostIO* io) {
    auto* s = static_cast<FuzzStream*>(io);
    Check(s->closes == 0);  // never used after its close
    return s;
}

int32_t Close(HostIO* io) {
    auto* s = static_cast<FuzzStream*>(io);
    ++s->closes;
    return 0;
}

uint32_t Count(FuzzHost* h, uint32_t asked) {
    const uint8_t how = h->in->ConsumeIntegral<uint8_t>();
    if (how < 160) return asked;
    if (how < 230) return h->in->ConsumeIntegralInRange<uint32_t>(0, asked);
    return h->in->ConsumeIntegral<uint32_t>();  // possibly more than asked
}

int32_t Read(HostIO* io, void* buffer, uint32_t count, uint32_t* got) {
    FuzzHost* h = S(io)->host;
    const uint32_t n = Count(h, count);
    const size_t fill = std::min(n, count);
    std::memset(buffer, 0x5C, fill);  // every byte asked may be written, no more
    *got = n;
    return h->Status();
}

int32_t Write(HostIO* io, const void* buffer, uint32_t count, uint32_t* put) {
    FuzzHost* h = S(io)->host;
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < count; i += 4096) sink ^= static_cast<const uint8_t*>(buffer)[i];  // reads are in bounds
    if (count > 0) sink ^= static_cast<const uint8_t*>(buffer)[count - 1];
    *put = Count(h, count);
    return h->Status();
}

int32_t Seek(HostIO* io, uint16_t, int64_t) { return S(io)->host->Status(); }
int32_t Tell(HostIO* io, uint32_t* position) {
    FuzzHost* h = S(io)->host;
    *position = h->in->ConsumeIntegral<uint32_t>();
    return h->Status();
}
int32_t Tell64(HostIO* io, uint64_t* position) {
    FuzzHost* h = S(io)->host;
    *position = h->in->ConsumeIntegral<uint64_t>();
    return h->Status();
}

int32_t GetInfo(HostIO* io, uint32_t id, void* buffer) {
    FuzzStream* s = S(io);
    FuzzHost* h = s->host;
    const int32_t status = h->Status();
    if (status != 0) return status;
    if (id == HOSTIO_INFO_ENTRY_SIZE || id == HOSTIO_INFO_ENTRY_TIME) {
        const uint32_t v = h->in->ConsumeIntegral<uint32_t>();
        std::memcpy(buffer, &v, 4);
    } else if (id == kInfoEntryPathUtf16) {
        auto* q = static_cast<EntryPathQuery*>(buffer);
        s->path = h->in->ConsumeBool() ? u"" : u"a/b\\c\u00E9";
        q->units = reinterpret_cast<const uint16_t*>(s->path.data());
        q->length = static_cast<uint32_t>(s->path.size());
    }
    return 0;
}

// Opens through the host's stream or the range stream make range or archive
// streams (records of 24 bytes); opens through an archive stream make entry
// streams (records of 1040 bytes). IOOpen carries no stream, so each kind
// of parent has its own routine.
int32_t OpenDerived(HostIO** slot, uint32_t type, void* params, uint32_t mode, bool entry) {
    FuzzHost* h = g_host;
    Check(mode == HOSTIO_OPEN_MODE);
    const int32_t status = h->Status();
    const uint8_t flags = h->in->ConsumeIntegral<uint8_t>();
    const uint8_t outcome = h->in->ConsumeIntegralInRange<uint8_t>(0, 3);
    if (status != 0) {
        if (entry) {
            static_cast<EntryOpenParams*>(params)->flags |= flags;
        } else if (type != HOSTIO_TYPE_RANGE) {
            static_cast<ArchiveOpenParams*>(params)->flags |= flags;
        }
        // What a host may leave behind after a failed open: the slot as it
        // was, null, or (for the range and archive streams, which the
        // instance owns from then on) a stream of its own.
        if (outcome == 1) *slot = nullptr;
        if (outcome == 2 && !entry) *slot = h->Make(true, type != HOSTIO_TYPE_RANGE);
        return status;
    }
    *slot = h->Make(true, !entry && type != HOSTIO_TYPE_RANGE);
    return 0;
}
int32_t OpenFromParent(HostIO** slot, uint32_t type, void* params, uint32_t mode) {
    return OpenDerived(slot, type, params, mode, false);
}
int32_t OpenFromArchive(HostIO** slot, uint32_t type, void* params, uint32_t mode) {
    return OpenDerived(slot, type, params, mode, true);
}

FuzzStream* FuzzHost::Make(bool opened, bool archive) {
    auto s = std::make_unique<FuzzStream>();
    s->IOClose = &Close;
    s->IORead = &Read;
    s->IOWrite = &Write;
    s->IOSeek = &Seek;
    s->IOTell = &Tell;
    s->IOGetInfo = &GetInfo;
    s->IOOpen = archive ? &OpenFromArchive : &OpenFromParent;
    s->IOSeek64 = &Seek;
    s->IOTell64 = &Tell64;
    s->host = this;
    s->openedByFilter = opened;
    streams.push_back(std::move(s));
    return streams.back().get();
}

uint16_t Break(uint16_t, uint32_t, uintptr_t user1, uintptr_t) {
    auto* h = reinterpret_cast<FuzzHost*>(user1);
    return h->in->ConsumeIntegralInRange<uint16_t>(0, 8) == 0 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    th::CountingHeap::Reset();
    {
        FuzzHost host;
        host.in = &in;
        g_host = &host;
        host.file = host.Make(false, false);
        FuzzStream* dest = host.Make(false, false);

        FilterProc* proc = VwAllocProc();
        uintptr_t local = 0;
        VwLocalUp(0, &local, proc);
        VwSetSoRtn(SO_BREAK, reinterpret_cast<void*>(&Break), proc);
        VwSetUser(reinterpret_cast<uintptr_t>(&host), 0, proc);

        static const uint16_t kIds[] = {ARCFILTER_FILE_ID_7Z, ARCFILTER_FILE_ID_7Z_SFX, ARCFILTER_FILE_ID_CAB, 7};
        OpenInfo info{};
        const uint16_t opened =
            VwStreamOpen(host.file, kIds[in.ConsumeIntegralInRange<int>(0, 3)], nullptr, &info, proc);
        Check(opened == 0 || opened == 9 || opened == 11 || opened == 14);
        VwStreamSection(nullptr, proc);
        for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
            if (in.ConsumeBool()) {
                Check(VwStreamRead(nullptr, proc) == 0);
            } else {
                ExtractRequest request{};
                request.dest = dest;
                request.kind = in.ConsumeIntegralInRange<uint32_t>(0, 2);
                request.index = in.ConsumeIntegral<uint32_t>();
                request.number = in.ConsumeIntegral<uint32_t>();
                uint16_t result = 0xFFFF;
                const uint16_t code =
                    VwDoSpecial(nullptr, in.ConsumeIntegralInRange<int>(0, 15) == 0 ? nullptr : &request, nullptr,
                                nullptr, &result, nullptr, proc);
                Check(code == result);
            }
            // Entry streams never outlive the routine that opened them.
            int openEntries = 0;
            for (const auto& s : host.streams) openEntries += s->openedByFilter && s->closes == 0 ? 1 : 0;
            Check(openEntries <= 2);  // at most the range and the archive stream
        }
        VwStreamClose(nullptr, proc);
        VwFreeProc(proc);
        for (const auto& s : host.streams) {
            // Every stream opened for the filter is closed once; the host's own never.
            Check(s->closes == (s->openedByFilter ? 1 : 0));
        }
    }
    const th::HeapCounts heap = th::CountingHeap::Counts();
    Check(heap.live == 0 && heap.badFrees == 0);
    return 0;
}
