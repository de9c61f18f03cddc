/*
 * Answers an entry stream's info queries from the catalogue, writing to the buffer only when the
 * value is known and fits.
 */
#include "refhost/backend/entry_info.h"

#include <limits>

#include "arcfilter/host_io.h"
#include "refhost/stream/status.h"
#include "standins/path_query.h"

namespace refhost {

namespace {

constexpr uint64_t kSizeLimit = uint64_t{1} << 32;

}  // namespace

int32_t AnswerEntryInfo(const Catalogue& catalogue, uint32_t index, uint32_t id, void* buffer) {
    // Not checked here: the caller must pass an index within the catalogue.
    const CatalogueEntry& entry = catalogue.entries[index];
    switch (id) {
        case HOSTIO_INFO_ENTRY_SIZE:
            // A size of 4294967295 still fits; 4294967296 would be cut to 0 by the cast.
            if (!entry.hasSize || entry.size >= kSizeLimit) return kErrGeneric;
            *static_cast<uint32_t*>(buffer) = static_cast<uint32_t>(entry.size);
            return kOk;
        case HOSTIO_INFO_ENTRY_TIME:
            if (!entry.hasMtime || entry.mtime < 0 || entry.mtime > std::numeric_limits<uint32_t>::max())
                return kErrGeneric;
            *static_cast<uint32_t*>(buffer) = static_cast<uint32_t>(entry.mtime);
            return kOk;
        case kInfoEntryPathUtf16: {
            auto* query = static_cast<EntryPathQuery*>(buffer);
            // The query gets a pointer into the name store, not a copy, with its length in UTF-16
            // units; no terminator marks the path's end.
            const std::u16string_view path = catalogue.Path(entry);
            query->units = reinterpret_cast<const uint16_t*>(path.data());
            query->length = static_cast<uint32_t>(path.size());
            return kOk;
        }
        default: return kErrGeneric;
    }
}

}  // namespace refhost
