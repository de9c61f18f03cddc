// What an archive stream knows of its entries: read once when the archive
// opens, shared by the archive stream, its entry streams and the command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "refhost/stream/stream_context.h"

namespace refhost {

enum class EntryKind : uint8_t { kFile, kDirectory, kSymlink, kOther };

// What an archive stream knows of one entry beyond what the filter asks.
struct EntryFacts {
    EntryKind kind = EntryKind::kFile;
    bool encrypted = false;
    bool hasPermissions = false;
    // The Unix permission bits (07777) the archive stores, when it does.
    uint16_t permissions = 0;
    // The entry's read-only attribute (Windows's and DOS's): what says
    // whether it may be written, where no permission bits are stored.
    bool readOnly = false;
};

// One entry; its path lives in the catalogue's name store, so that an
// archive of many entries costs a few dozen bytes each and no allocation.
struct CatalogueEntry {
    uint64_t size = 0;
    int64_t mtime = 0;  // seconds since 1970, UTC
    size_t pathAt = 0;  // where the path starts in the name store
    uint32_t pathLength = 0;
    bool hasSize = false;
    bool hasMtime = false;
    EntryFacts facts;
};

// The filter's 16-bit entry index reaches this many entries; a catalogue
// keeps no more, and counts the rest.
inline constexpr size_t kFilterEntryReach = 65536;

// Left on the root stream's context by the archive open that read it.
class Catalogue final : public ContextAttachment {
public:
    std::vector<CatalogueEntry> entries;
    // Entries in the archive, those kept and those past the filter's reach;
    // a backend that keeps every entry may leave it 0.
    uint64_t total = 0;

    // The entry's path as the archive names it, '/' between folders. A
    // view stays valid until the next SetPath.
    std::u16string_view Path(const CatalogueEntry& entry) const {
        return {names_.data() + entry.pathAt, entry.pathLength};
    }
    std::u16string_view Path(size_t index) const { return Path(entries[index]); }
    // The path in UTF-8, for messages.
    std::string PathUtf8(size_t index) const;

    // Gives `entry` the path `path` (which must not be a view of this
    // catalogue's names). A path replaced keeps its old units in the
    // store until the catalogue goes.
    void SetPath(CatalogueEntry& entry, std::u16string_view path);
    // Room for this many more path units, taken at once.
    void ReservePaths(size_t units) { names_.reserve(names_.size() + units); }

private:
    std::u16string names_;
};

}  // namespace refhost
