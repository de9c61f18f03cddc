// Stand-in for the host's utility library.
#include <cstring>

#include "arcfilter/host_libs.h"
#include "standins/hostlib_export.h"
#include "standins/path_query.h"
#include "standins/winplat.h"

namespace {
constexpr int32_t kNoPath = -1;
}

HOSTLIB_EXPORT int32_t IOFillDPathNameW(HostIO* entry, EntryPathRecord* record) {
    EntryPathQuery query{nullptr, 0};
    if (entry->IOGetInfo(entry, kInfoEntryPathUtf16, &query) != 0) return kNoPath;
    if (query.length > 0 && query.units == nullptr) return kNoPath;
    // The length leaves out the terminator, so one more unit is allocated: a length of 3 takes 8
    // bytes, of which the copy fills 6.
    const size_t bytes = (size_t{query.length} + 1) * sizeof(uint16_t);
    auto* path = static_cast<uint16_t*>(HeapAlloc(GetProcessHeap(), 0, bytes));
    if (path == nullptr) return kNoPath;
    if (query.length > 0) std::memcpy(path, query.units, bytes - sizeof(uint16_t));
    path[query.length] = 0;
    // Set last, so each kNoPath return above leaves the record untouched.
    record->path = path;
    return 0;
}
