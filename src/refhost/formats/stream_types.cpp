/*
 * Builds the table that ties each open type to the function that opens it. Every archive format
 * gets two rows, whose serves field points at its ArchiveFormat. OpenArchive and OpenEntry cast
 * that pointer back and pass the format to the shared openers, so they fit only rows registered
 * here.
 */
#include "refhost/formats/stream_types.h"

#include <deque>
#include <string>

#include "refhost/backend/archive_streams.h"
#include "refhost/formats/format_table.h"

namespace refhost {

namespace {

int32_t OpenArchive(const StreamType& row, HostIO** slot, void* params, uint32_t mode) {
    return OpenArchiveStream(*static_cast<const ArchiveFormat*>(row.serves), slot, params, mode);
}

int32_t OpenEntry(const StreamType& row, HostIO** slot, void* params, uint32_t mode) {
    return OpenEntryStream(*static_cast<const ArchiveFormat*>(row.serves), slot, params, mode);
}

}  // namespace

std::span<const StreamType> HostStreamTypes() {
    static const StreamRegistry registry = [] {
        // The rows' names live as long as the table (a deque keeps them in place).
        static std::deque<std::string> names;
        StreamRegistry table;
        RegisterRangeStream(table);
        const auto formats = ArchiveFormats();
        // Iterates by reference because &format is kept in the rows: the address of a loop copy
        // would dangle once the loop moved on.
        for (const ArchiveFormat& format : formats) {
            names.push_back(std::string(format.name) + " archive");
            table.Add({format.archiveType, names.back().c_str(), &OpenArchive, &format});
            names.push_back(std::string(format.name) + " entry");
            table.Add({format.entryType, names.back().c_str(), &OpenEntry, &format});
        }
        return table;
    }();
    return registry.Rows();
}

}  // namespace refhost
