/*
 * Builds an in-memory 7z start header and plain header in which symbolic links that have data
 * carry a regular file's type. HideLinks reads the header, matches its files to the folders'
 * streams, patches the attributes in place, then recomputes the size and CRCs from the header
 * outward. `out` is written only on success.
 */
#include "refhost/sevenzip/hidden_links.h"

#include <lzma.h>

#include <new>

#include "refhost/backend/catalogue.h"
#include "refhost/sevenzip/folder_layout.h"
#include "refhost/sevenzip/plain_header.h"
#include "refhost/sevenzip/stored_files.h"

namespace refhost {

namespace {

// Little-endian, for at most 8 bytes: 34 12 gives 0x1234.
uint64_t Little(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value |= uint64_t{bytes[i]} << (8 * i);
    return value;
}

void PutLittle(uint8_t* bytes, int count, uint64_t value) {
    for (int i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The Unix half of the attributes: a regular file's type for a link's.
constexpr uint32_t kUnixType = 0170000u << 16;
constexpr uint32_t kUnixRegular = 0100000u << 16;

}  // namespace

bool HideLinks(ParentIO& io, uint64_t base, uint64_t size, HiddenLinks* out) {
    try {
        HiddenLinks links;
        uint32_t got = 0;
        if (size < kSevenZipStartHeaderSize ||
            io.ReadAt(base, links.start.data(), kSevenZipStartHeaderSize, &got) != kOk ||
            got != kSevenZipStartHeaderSize)
            return false;
        // The offset stored at byte 12 counts from the end of the 32-byte start header: a stored
        // 100 puts the header at 132. A huge offset wraps the sum below 32, which the next line's
        // first test catches.
        links.headerAt = kSevenZipStartHeaderSize + Little(links.start.data() + 12, 8);
        if (links.headerAt < kSevenZipStartHeaderSize || links.headerAt > size) return false;

        if (!ReadPlainHeader(io, base, size, &links.header)) return false;
        // The files the filter reaches, as the header record keeps them: a
        // link past them stays libarchive's to read.
        StoredFiles files;
        StreamsInfo streams;
        if (!ReadStoredFiles(links.header, kFilterEntryReach, &files, &streams)) return false;
        FolderLayout layout;
        if (!LayOutFiles(files, std::move(streams), &layout) || layout.files.size() != files.files.size()) return false;

        links.hidden.assign(files.files.size(), false);
        bool any = false;
        for (size_t i = 0; i < files.files.size(); ++i) {
            const StoredFile& file = files.files[i];
            const FileData& data = layout.files[i];
            if (StoredKindOf(file) != StoredKind::kSymlink || !data.hasStream) continue;
            // Overwritten in place, so no other field of the header moves. Only the type bits
            // change: mode 0120777 becomes 0100777.
            PutLittle(links.header.data() + file.attributesAt, 4, (file.attributes & ~kUnixType) | kUnixRegular);
            links.hidden[i] = true;
            any = true;
        }
        if (!any) return false;

        uint8_t* start = links.start.data();
        PutLittle(start + 20, 8, links.header.size());
        PutLittle(start + 28, 4, lzma_crc32(links.header.data(), links.header.size(), 0));
        // Last, because this CRC covers the 20 bytes from byte 12 on, among them the size and
        // header CRC just stored.
        PutLittle(start + 8, 4, lzma_crc32(start + 12, kSevenZipStartHeaderSize - 12, 0));
        *out = std::move(links);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace refhost
