/*
 * Holds the constant table of file IDs and a linear lookup that returns a pointer into it, valid
 * for the whole run, or null for an ID without a row.
 */
#include "filter/format_table.h"

#include "arcfilter/filter.h"
#include "arcfilter/host_io.h"

constexpr FormatRow kFormatTable[kFormatCount] = {
    {ARCFILTER_FILE_ID_7Z, 5, "7z Archive", HOSTIO_TYPE_7Z_ARCHIVE, HOSTIO_TYPE_7Z_ENTRY, false},
    {ARCFILTER_FILE_ID_7Z_SFX, 5, "7z Archive", HOSTIO_TYPE_7Z_ARCHIVE, HOSTIO_TYPE_7Z_ENTRY, true},
    {ARCFILTER_FILE_ID_CAB, 5, "Microsoft Cabinet File", HOSTIO_TYPE_CAB_ARCHIVE, HOSTIO_TYPE_CAB_ENTRY, false},
};

namespace {

constexpr bool FileIdsAreDistinct() {
    for (int i = 0; i < kFormatCount; ++i) {
        // Starting after i compares each pair once: with three rows, 0 and 1, 0 and 2, 1 and 2.
        for (int j = i + 1; j < kFormatCount; ++j) {
            if (kFormatTable[i].fileId == kFormatTable[j].fileId) return false;
        }
    }
    return true;
}
static_assert(FileIdsAreDistinct(), "a file ID names one row; a second one would never be found");

}  // namespace

const FormatRow* FindFormat(uint16_t fileId) {
    for (const FormatRow& row : kFormatTable) {
        if (row.fileId == fileId) return &row;
    }
    return nullptr;
}
