/*
 * Holds the constant table that ties each archive format to its type numbers, signature and
 * backend functions, and finds a row by file ID.
 */
#include "refhost/formats/format_table.h"

#include "arcfilter/filter.h"
#include "refhost/cabinet/cabinet_backend.h"
#include "refhost/sevenzip/sevenzip_backend.h"
#include "refhost/sevenzip/signature.h"

namespace refhost {

namespace {

// Rows are handed out by address, and OpenEntryStream compares those addresses, so there must be
// one static copy.
const ArchiveFormat kFormats[] = {
    {"7z", "a 7z archive", "7z archive", "7z archive appended to a PE executable", HOSTIO_TYPE_7Z_ARCHIVE,
     HOSTIO_TYPE_7Z_ENTRY, ARCFILTER_FILE_ID_7Z, ARCFILTER_FILE_ID_7Z_SFX, kSevenZipSignature, &CreateSevenZipBackend,
     &SevenZipAfter, &SevenZipDecoderVersion},
    {"Cabinet", "a Microsoft Cabinet file", "Microsoft Cabinet", nullptr, HOSTIO_TYPE_CAB_ARCHIVE,
     HOSTIO_TYPE_CAB_ENTRY, ARCFILTER_FILE_ID_CAB, 0, "MSCF", &CreateCabinetBackend, nullptr, &CabinetDecoderVersion},
};

}  // namespace

std::span<const ArchiveFormat> ArchiveFormats() { return kFormats; }

const ArchiveFormat* FormatForFileId(uint16_t fileId) {
    // The Cabinet row has 0 as its appended ID, so without this test 0 would match it.
    if (fileId == 0) return nullptr;
    for (const ArchiveFormat& format : kFormats) {
        if (format.fileId == fileId || format.appendedFileId == fileId) return &format;
    }
    return nullptr;
}

}  // namespace refhost
