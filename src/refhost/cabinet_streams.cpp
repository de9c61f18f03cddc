// Types 41 and 42: the Microsoft Cabinet archive and its entries, read by
// libarchive's cabinet reader.
#include <archive.h>

#include <cstring>
#include <ctime>

#include "refhost/archive_core.h"
#include "refhost/stream_registry.h"

namespace refhost {

namespace {

int32_t LocateCabinet(ParentIO& parent, uint64_t, uint64_t* base) {
    uint8_t head[4];
    uint32_t got = 0;
    const int32_t status = parent.ReadAt(0, head, sizeof head, &got);
    if (status != kOk) return status;
    if (got != sizeof head || std::memcmp(head, "MSCF", 4) != 0) return kErrNotArchive;
    *base = 0;
    return kOk;
}

// A cabinet stores a wall-clock DOS time with no zone, which libarchive
// reads as local time. Handing back the same calendar fields as UTC
// seconds gives the stored date and time, whatever the zone.
int64_t WallClockTime(int64_t seconds) {
    const auto t = static_cast<time_t>(seconds);
    struct tm fields{};
    if (localtime_r(&t, &fields) == nullptr) return seconds;
    return static_cast<int64_t>(timegm(&fields));
}

const ArchiveFormat kCabinet = {"Cabinet", &archive_read_support_format_cab, &LocateCabinet, &WallClockTime};

int32_t OpenArchive(HostIO** slot, void* params, uint32_t mode) {
    return OpenArchiveStream(kCabinet, slot, params, mode);
}

int32_t OpenEntry(HostIO** slot, void* params, uint32_t mode) {
    return OpenEntryStream(kCabinet, slot, params, mode);
}

}  // namespace

void RegisterCabinetStreams(StreamRegistry& registry) {
    registry.Add({HOSTIO_TYPE_CAB_ARCHIVE, "Cabinet archive", &OpenArchive});
    registry.Add({HOSTIO_TYPE_CAB_ENTRY, "Cabinet entry", &OpenEntry});
}

}  // namespace refhost
