// What an archive stream knows of its entries: read once when the archive
// opens, shared by the archive stream, its entry streams and the command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace refhost {

enum class EntryKind { kFile, kDirectory, kSymlink, kOther };

// What an archive stream knows of one entry beyond what the filter asks.
struct EntryFacts {
    EntryKind kind = EntryKind::kFile;
    bool encrypted = false;
    // The Unix permission bits (07777) the archive stores, when it does.
    uint16_t permissions = 0;
    bool hasPermissions = false;
};

struct CatalogueEntry {
    std::u16string path;  // as the archive names it, '/' between folders
    std::string pathUtf8;
    uint64_t size = 0;
    bool hasSize = false;
    int64_t mtime = 0;  // seconds since 1970, UTC
    bool hasMtime = false;
    EntryFacts facts;
};

// The filter's 16-bit entry index reaches this many entries; a catalogue
// keeps no more, and counts the rest.
inline constexpr size_t kFilterEntryReach = 65536;

struct Catalogue {
    std::vector<CatalogueEntry> entries;
    // Entries in the archive, those kept and those past the filter's reach;
    // a backend that keeps every entry may leave it 0.
    uint64_t total = 0;
};

}  // namespace refhost
