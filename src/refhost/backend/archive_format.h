// What the host knows of one archive format: its open types, how files of
// it are recognised, and the backend that reads it. The rows are in
// formats/format_table.cpp, the one list of the formats this host serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "refhost/backend/backend.h"
#include "refhost/stream/parent_io.h"

namespace refhost {

// What a search for an archive after a program's image finds.
enum class PayloadFound {
    kNone,
    kDamaged,  // its signature, but not the header that must follow it
    kWhole,    // its signature and a header that checks
};

struct ArchiveFormat {
    const char* name;           // in messages: "7z", "Cabinet" ("self-extracting 7z" for the appended file ID)
    const char* filesName;      // in the list of what the command reads: "7z", "Microsoft Cabinet"
    const char* description;    // what identification calls a file of it
    const char* title;          // the file ID's name, as the filter's file IDs are listed
    const char* appendedTitle;  // the same for the appended file ID
    uint32_t archiveType;       // HostIO open types
    uint32_t entryType;
    uint16_t fileId;             // the filter's file ID for a file of this format
    uint16_t appendedFileId;     // for the format appended to a PE program; 0 for none
    std::string_view signature;  // at the archive's first byte
    BackendFactory create;
    // Whether an archive of this format begins at or after `from` within
    // `size` bytes of `io`: how a program's appended data is recognised.
    // Null for a format not looked for there.
    PayloadFound (*foundAfter)(ParentIO& io, uint64_t from, uint64_t size);
    // The size the archive at `base` of `io` says it has, for a format
    // written as split volumes (NAME.001, NAME.002, ...) that are read as
    // one: how a volume cut short or missing is told. None for other data;
    // null for a format not split so.
    std::optional<uint64_t> (*declaredSize)(ParentIO& io, uint64_t base);
    // Its entries' DOS stamps are the local wall-clock times it stores
    // (false: they come from UTC).
    bool localStamps;
    // A copy of an entry stopped part way costs the next entry of its
    // folder a decode from the folder's start: a copy not wanted is better
    // let run to the entry's end.
    bool stoppedCopyRedecodes;
    // The decoding library as it describes itself.
    const char* (*decoderVersion)();
};

}  // namespace refhost
