#include "refhost/sevenzip/stored_files.h"

#include <algorithm>
#include <new>

#include "refhost/sevenzip/header_cursor.h"
#include "refhost/sevenzip/streams_info.h"

namespace refhost {

namespace {

constexpr uint32_t kUnixExtension = 0x8000;
constexpr uint32_t kReadOnlyAttribute = 0x01;

// Names: an "external" byte (0: they are here), then each name's UTF-16LE
// units ended by a zero unit.
bool ReadNames(HeaderCursor& cursor, StoredFiles* files) {
    if (cursor.Byte() != 0) return false;
    for (uint64_t i = 0; i < files->count; ++i) {
        std::u16string* name = i < files->files.size() ? &files->files[static_cast<size_t>(i)].name : nullptr;
        for (;;) {
            const uint8_t* unit = cursor.Take(2);
            if (unit == nullptr) return false;
            const auto value = static_cast<char16_t>(unit[0] | (unit[1] << 8));
            if (value == 0) break;
            if (name != nullptr) *name += value;
        }
    }
    files->nameBytesLeft = cursor.left();
    return true;
}

// Attributes: which files have them, an "external" byte, then four bytes
// for each file that has them; `header` is the first byte of the header.
bool ReadAttributes(HeaderCursor& cursor, const uint8_t* header, StoredFiles* files) {
    const std::vector<bool> defined = cursor.DefinedBits(files->count);
    if (cursor.Byte() != 0) return false;
    for (size_t i = 0; i < defined.size() && !cursor.failed(); ++i) {
        if (!defined[i]) continue;
        const uint8_t* bytes = cursor.Take(4);
        if (bytes == nullptr) return false;
        if (i < files->files.size()) {
            StoredFile& file = files->files[i];
            file.attributes = static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) |
                              static_cast<uint32_t>(bytes[3]) << 24;
            file.hasAttributes = true;
            file.attributesAt = static_cast<size_t>(bytes - header);
        }
    }
    return !cursor.failed();
}

// Empty streams: a bit for each file, set for one without data.
bool ReadEmptyStreams(HeaderCursor& cursor, StoredFiles* files) {
    const std::vector<bool> empty = cursor.Bits(files->count);
    for (size_t i = 0; i < files->files.size() && !cursor.failed(); ++i) files->files[i].hasStream = !empty[i];
    return !cursor.failed();
}

// Empty files: a bit for each file without a stream, set for an empty
// file (not a folder).
bool ReadEmptyFiles(HeaderCursor& cursor, StoredFiles* files) {
    uint64_t streamless = 0;
    for (const StoredFile& file : files->files) streamless += file.hasStream ? 0 : 1;
    const std::vector<bool> empty = cursor.Bits(streamless);
    size_t k = 0;
    for (StoredFile& file : files->files) {
        if (!file.hasStream && k < empty.size()) file.emptyFile = empty[k++];
    }
    return !cursor.failed();
}

// Modification times: which files have one, an "external" byte, then a
// 64-bit count of 100 ns since 1601 for each file that has one.
bool ReadMtimes(HeaderCursor& cursor, StoredFiles* files) {
    constexpr int64_t kTicks = 10000000;
    constexpr int64_t kTo1970 = 11644473600;
    const std::vector<bool> defined = cursor.DefinedBits(files->count);
    if (cursor.Byte() != 0) return false;
    for (size_t i = 0; i < defined.size() && !cursor.failed(); ++i) {
        if (!defined[i]) continue;
        const uint64_t ticks = cursor.UInt64();
        if (i < files->files.size()) {
            files->files[i].mtime = static_cast<int64_t>(ticks / kTicks) - kTo1970;
            files->files[i].hasMtime = true;
        }
    }
    return !cursor.failed();
}

// With `placing`, also which files have data and which of those without
// are empty files; `header` is the first byte of the header.
bool ReadFilesInfo(HeaderCursor& cursor, const uint8_t* header, size_t keep, bool placing, StoredFiles* files) {
    files->count = cursor.Number();
    // Every file takes at least a bit of the header (its empty-stream bit
    // or its stream's size), so a larger count is forged.
    if (cursor.failed() || files->count > uint64_t{cursor.left()} * 8) return false;
    files->files.resize(static_cast<size_t>(std::min<uint64_t>(files->count, keep)));
    for (;;) {
        const uint64_t type = cursor.Number();
        if (cursor.failed()) return false;
        if (type == kPropEnd) return true;
        const uint64_t size = cursor.Number();
        const uint8_t* body = cursor.Take(size);
        if (body == nullptr) return false;
        HeaderCursor property(body, static_cast<size_t>(size));
        if (type == kPropName && !ReadNames(property, files)) return false;
        if (type == kPropAttributes && !ReadAttributes(property, header, files)) return false;
        if (placing && type == kPropEmptyStream && !ReadEmptyStreams(property, files)) return false;
        if (placing && type == kPropEmptyFile && !ReadEmptyFiles(property, files)) return false;
        if (placing && type == kPropMTime && !ReadMtimes(property, files)) return false;
    }
}

}  // namespace

bool ReadStoredFiles(const std::vector<uint8_t>& header, size_t keep, StoredFiles* files, StreamsInfo* streams) {
    try {
        HeaderCursor cursor(header.data(), header.size());
        if (cursor.Byte() != kPropHeader) return false;
        uint64_t type = cursor.Number();
        if (type == kPropArchiveProperties) {
            for (uint64_t property = cursor.Number(); property != kPropEnd && !cursor.failed();
                 property = cursor.Number()) {
                cursor.Skip(cursor.Number());
            }
            type = cursor.Number();
        }
        if (type == kPropAdditionalStreamsInfo) {
            if (!ReadStreamsInfo(cursor, nullptr)) return false;
            type = cursor.Number();
        }
        if (streams != nullptr) *streams = {};
        if (type == kPropMainStreamsInfo) {
            if (!ReadStreamsInfo(cursor, streams)) return false;
            type = cursor.Number();
        }
        *files = {};
        if (cursor.failed()) return false;
        if (type == kPropEnd) return true;  // an archive of no files
        return type == kPropFilesInfo && ReadFilesInfo(cursor, header.data(), keep, streams != nullptr, files);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool StoredPermissions(const StoredFile& file, uint16_t* permissions) {
    // A mode of all zeros, type and bits, is no mode: 7zz reads it so.
    if (!file.hasAttributes || (file.attributes & kUnixExtension) == 0 || (file.attributes >> 16) == 0) return false;
    *permissions = static_cast<uint16_t>((file.attributes >> 16) & 07777);
    return true;
}

StoredKind StoredKindOf(const StoredFile& file) {
    constexpr uint32_t kDirectoryAttribute = 0x10;
    if (file.hasAttributes && (file.attributes & kUnixExtension) != 0 && (file.attributes >> 16) != 0) {
        switch ((file.attributes >> 16) & 0170000) {
            case 0100000: return StoredKind::kFile;
            case 0040000: return StoredKind::kDirectory;
            case 0120000: return StoredKind::kSymlink;
            case 0: break;
            default: return StoredKind::kOther;
        }
    }
    if (file.hasAttributes && (file.attributes & kDirectoryAttribute) != 0) return StoredKind::kDirectory;
    return file.hasStream || file.emptyFile ? StoredKind::kFile : StoredKind::kDirectory;
}

bool StoredReadOnly(const StoredFile& file) {
    return file.hasAttributes && (file.attributes & kReadOnlyAttribute) != 0;
}

}  // namespace refhost
