/*
 * Holds one constant row per archive format and answers lookups over the rows by file ID or by the
 * data at an offset. Lookups go from the first row to the last and stop at the first match, so row
 * order decides between formats that both match. The rows have static storage, so pointers and
 * spans to them stay valid while the program runs.
 */
#include "refhost/formats/format_table.h"

#include "arcfilter/filter.h"
#include "refhost/cabinet/cabinet_backend.h"
#include "refhost/sevenzip/sevenzip_backend.h"
#include "refhost/sevenzip/signature.h"

namespace refhost {

namespace {

// A null function pointer marks something a format does not offer, and callers test for it before
// calling. An appendedFileId of 0 likewise means the format has no self-extracting form.
const ArchiveFormat kFormats[] = {
    {
        .name = "7z",
        .filesName = "7z",
        .description = "a 7z archive",
        .title = "7z archive",
        .appendedTitle = "7z archive appended to a PE executable",
        .archiveType = HOSTIO_TYPE_7Z_ARCHIVE,
        .entryType = HOSTIO_TYPE_7Z_ENTRY,
        .fileId = ARCFILTER_FILE_ID_7Z,
        .appendedFileId = ARCFILTER_FILE_ID_7Z_SFX,
        .signature = kSevenZipSignature,
        .create = &CreateSevenZipBackend,
        .foundAfter = &SevenZipAfter,
        .declaredSize = &SevenZipArchiveSize,
        .localStamps = false,
        .stoppedCopyRedecodes = false,
        .decoderVersion = &SevenZipDecoderVersion,
    },
    {
        .name = "Cabinet",
        .filesName = "Microsoft Cabinet",
        .description = "a Microsoft Cabinet file",
        .title = "Microsoft Cabinet",
        .appendedTitle = nullptr,
        .archiveType = HOSTIO_TYPE_CAB_ARCHIVE,
        .entryType = HOSTIO_TYPE_CAB_ENTRY,
        .fileId = ARCFILTER_FILE_ID_CAB,
        .appendedFileId = 0,
        .signature = "MSCF",
        .create = &CreateCabinetBackend,
        .foundAfter = nullptr,
        .declaredSize = nullptr,
        .localStamps = true,
        .stoppedCopyRedecodes = true,
        .decoderVersion = &CabinetDecoderVersion,
    },
};

}  // namespace

std::span<const ArchiveFormat> ArchiveFormats() { return kFormats; }

const ArchiveFormat* FormatForFileId(uint16_t fileId) {
    // The Cabinet row has 0 as its appendedFileId, so without this test an ID of 0 would find that
    // row.
    if (fileId == 0) return nullptr;
    for (const ArchiveFormat& format : kFormats) {
        if (format.fileId == fileId || format.appendedFileId == fileId) return &format;
    }
    return nullptr;
}

std::string FileIdName(uint16_t fileId) {
    const ArchiveFormat* format = FormatForFileId(fileId);
    if (format == nullptr) return {};
    // The lookup matched one of the row's two IDs, so one that is not fileId must be
    // appendedFileId.
    return fileId == format->fileId ? format->filesName : std::string("self-extracting ") + format->name;
}

std::optional<uint64_t> DeclaredArchiveSize(ParentIO& io, uint64_t base) {
    for (const ArchiveFormat& format : kFormats) {
        if (format.declaredSize == nullptr) continue;
        // Tests whether a size is present, not its value: a declared size of 0 is returned too.
        if (const std::optional<uint64_t> size = format.declaredSize(io, base)) return size;
    }
    return std::nullopt;
}

}  // namespace refhost
