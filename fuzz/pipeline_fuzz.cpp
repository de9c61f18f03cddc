// The whole pipeline over arbitrary bytes: the reference host's file, range
// and archive streams under the filter, driven through its routine table as
// the command drives it. The first input byte picks the file ID (Cabinet,
// 7z, self-extracting 7z); the rest is the file. Each run opens the file,
// declares the section, lists every row and extracts every entry into a
// sink that discards the bytes. After each run: result codes from the
// filter's tables, a listing that kept the output protocol, and a balanced
// process heap; AddressSanitizer's leak check covers the host's objects.
// Encrypted 7z archives are read with the password "fuzz".
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "arcfilter/filter.h"
#include "counting_heap.h"
#include "fuzz_check.h"
#include "refhost/backend/password_source.h"
#include "refhost/driver/filter_library.h"
#include "refhost/driver/filter_session.h"
#include "refhost/formats/stream_types.h"
#include "refhost/stream/streams.h"

namespace {

constexpr uint16_t kFileIds[] = {ARCFILTER_FILE_ID_CAB, ARCFILTER_FILE_ID_7Z, ARCFILTER_FILE_ID_7Z_SFX};
// Bounds that keep one run short; an input past them is still run whole up
// to the bound.
constexpr uint64_t kRowLimit = 4096;
constexpr uint32_t kExtractLimit = 64;
constexpr uint64_t kSinkQuota = 16u << 20;
constexpr int32_t kSinkFull = -2;

// The extraction target: counts what it is given and keeps none of it. Past
// its quota it fails like a full disk, so a decompression bomb ends early.
struct DiscardSink {
    HostIO io;
    uint64_t taken;
};

int32_t SinkWrite(HostIO* io, const void* buffer, uint32_t count, uint32_t* put) {
    auto* sink = reinterpret_cast<DiscardSink*>(io);
    Check(buffer != nullptr && count > 0 && count <= ARCFILTER_COPY_CHUNK);
    // The last byte of what the filter hands over must be readable.
    volatile uint8_t last = static_cast<const uint8_t*>(buffer)[count - 1];
    (void)last;
    *put = 0;
    if (sink->taken + count > kSinkQuota) return kSinkFull;
    sink->taken += count;
    *put = count;
    return 0;
}
// The filter calls only IOWrite of a destination.
int32_t SinkClose(HostIO*) {
    Check(false);
    return 0;
}

bool Among(uint16_t code, std::initializer_list<uint16_t> codes) {
    for (uint16_t c : codes) {
        if (c == code) return true;
    }
    return false;
}

// The filter is linked into this program; the loader opens the program
// itself and fetches the routine table through VwGetRtns, as from the
// library.
const refhost::FilterLibrary& Filter() {
    static const std::unique_ptr<refhost::FilterLibrary> library = [] {
        std::string error;
        auto loaded = refhost::FilterLibrary::Load("", &error);
        if (!loaded) {
            std::fprintf(stderr, "cannot load the filter's routine table: %s\n", error.c_str());
            std::abort();
        }
        return loaded;
    }();
    return *library;
}

// The input's file, rewritten for every run; the host opens it by name.
const std::string& FilePath(int* fd) {
    static int memory = ::memfd_create("pipeline_fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(memory);
    Check(memory >= 0);
    *fd = memory;
    return path;
}

void RunOne(uint16_t fileId, const std::string& path) {
    std::string error;
    refhost::StreamPtr file = refhost::OpenFileStream(path, &error);
    Check(static_cast<bool>(file));
    refhost::FilterSession session(Filter());
    Check(session.valid());
    const uint16_t opened = session.Open(file.get(), fileId).code;
    Check(Among(opened, {0, 9, 11, 14}));
    if (opened != 0) return;

    uint64_t rows = 0;
    bool numbered = true;
    const refhost::ListResult listed = session.List([&](const refhost::Row& row) {
        numbered &= row.number == ++rows;
        return rows < kRowLimit;
    });
    const refhost::ListEnd end = listed.end;
    if (end == refhost::ListEnd::kProtocolFault) {
        std::fprintf(stderr, "output protocol broken: %s\n", session.sink().fault().c_str());
        std::abort();
    }
    Check(numbered);
    Check(end != refhost::ListEnd::kStopped || rows == kRowLimit);

    // Every entry listed, and the number after the last one.
    const auto last = static_cast<uint32_t>(std::min<uint64_t>(rows, kExtractLimit));
    for (uint32_t number = 1; number <= last + 1; ++number) {
        DiscardSink sink{{&SinkClose, nullptr, &SinkWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, 0};
        const uint16_t code = session.Extract(number, &sink.io).code;
        Check(Among(code, {0, 9, 11, 13, 15, 18, 37, 270}));
        // Past the last entry of a complete listing there is no entry.
        if (number == rows + 1 && end == refhost::ListEnd::kComplete) Check(code == ARCFILTER_E_NO_ENTRY);
    }
}

}  // namespace

// The host's open types, and the password of the encrypted seeds, given
// once before the first run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    refhost::RegisterStreamTypes(refhost::HostStreamTypes());
    refhost::SetPasswordSource([](std::string* password) {
        *password = "fuzz";
        return true;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int fd = -1;
    const std::string& path = FilePath(&fd);
    Check(::ftruncate(fd, 0) == 0);
    const auto body = static_cast<ssize_t>(size - 1);
    Check(body == 0 || ::pwrite(fd, data + 1, size - 1, 0) == body);

    th::CountingHeap::Reset();
    RunOne(kFileIds[data[0] % 3], path);
    const th::HeapCounts heap = th::CountingHeap::Counts();
    Check(heap.live == 0 && heap.badFrees == 0);
    return 0;
}
