// arcfilter info: what the loaded filter says about itself, and what the
// host serves.
#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "cli/commands/commands.h"
#include "refhost/formats/format_table.h"
#include "refhost/formats/stream_types.h"

namespace cli {

namespace {

const char* FormatName(uint16_t fileId) {
    const refhost::ArchiveFormat* format = refhost::FormatForFileId(fileId);
    if (format == nullptr) return "unknown format";
    return fileId == format->fileId ? format->title : format->appendedTitle;
}

}  // namespace

int RunInfo(const refhost::FilterLibrary& library) {
    fmt::print("filter library: {}\n", library.path());

    // Info 6 is the number of file IDs, info 7 writes that many u16 IDs.
    uint16_t count = 0;
    library.GetInfo(&count, 6);
    std::vector<uint16_t> ids(count);
    if (count > 0) library.GetInfo(ids.data(), 7);
    fmt::print("file IDs:\n");
    for (uint16_t id : ids) fmt::print("  {:>5}  {}\n", id, FormatName(id));

    char date[16] = {};
    char time[16] = {};
    library.GetInfo(date, 8);
    library.GetInfo(time, 9);
    date[sizeof date - 1] = '\0';
    time[sizeof time - 1] = '\0';
    fmt::print("filter built: {} {}\n", date, time);

    fmt::print("host stream types:\n");
    for (const refhost::StreamType& row : refhost::HostStreamTypes()) fmt::print("  {:>5}  {}\n", row.type, row.name);
    for (const refhost::ArchiveFormat& format : refhost::ArchiveFormats())
        fmt::print("decoding {}: {}\n", format.name, format.decoderVersion());
    return 0;
}

}  // namespace cli
