// What an archive stream knows of its entries: read once when the archive
// opens, shared by the archive stream, its entry streams and the command.
#pragma once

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

struct Catalogue {
    std::vector<CatalogueEntry> entries;
};

}  // namespace refhost
