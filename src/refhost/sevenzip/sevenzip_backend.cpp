/*
 * Creates the 7z backend, names the decoding library and exposes the backend's work counters. Each
 * counter finds the backend behind a stream and reads its tally, with 0 standing for a stream of
 * another kind.
 */
#include "refhost/sevenzip/sevenzip_backend.h"

#include <archive.h>

#include "refhost/sevenzip/sevenzip_archive.h"

namespace refhost {

std::unique_ptr<ArchiveBackend> CreateSevenZipBackend(HostIO* parent) {
    return std::make_unique<SevenZipBackend>(parent);
}

const char* SevenZipDecoderVersion() { return archive_version_details(); }

uint32_t CursorStarts(HostIO* archive) {
    // The cast gives null for another backend's type and for a null pointer alike, so one check
    // covers both.
    auto* backend = dynamic_cast<SevenZipBackend*>(BackendOf(archive));
    return backend != nullptr ? backend->cursorStarts() : 0;
}

uint64_t Lzma2SegmentsStarted(HostIO* archive) {
    auto* backend = dynamic_cast<SevenZipBackend*>(BackendOf(archive));
    return backend != nullptr ? backend->segmentsStarted() : 0;
}

uint64_t FolderDecodersStarted(HostIO* archive) {
    auto* backend = dynamic_cast<SevenZipBackend*>(BackendOf(archive));
    return backend != nullptr ? backend->decodersStarted() : 0;
}

}  // namespace refhost
