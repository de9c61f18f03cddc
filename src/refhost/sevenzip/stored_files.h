// What a 7z header stores of each file that libarchive does not hand over
// as stored: the name's UTF-16 units (libarchive's conversion composes
// decomposed characters and drops a name with an unpaired surrogate
// whole), and the attributes, whose Unix half says whether the archive
// stores a mode at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "refhost/sevenzip/streams_info.h"

namespace refhost {

struct StoredFile {
    std::u16string name;  // the units as stored; empty when the archive names it not
    uint32_t attributes = 0;
    bool hasAttributes = false;
    size_t attributesAt = 0;  // where their four bytes lie in the header read
    // False for a folder or an empty file, which take no stream; read only
    // along with the main StreamsInfo.
    bool hasStream = true;
    // Of a file without a stream: an empty file, not a folder; read only
    // along with the main StreamsInfo.
    bool emptyFile = false;
    bool hasMtime = false;
    int64_t mtime = 0;  // seconds since 1970, UTC
};

struct StoredFiles {
    uint64_t count = 0;             // files in the archive
    std::vector<StoredFile> files;  // the first of them, as many as were asked for
    // Bytes of the names block past the last file's name: none in a sound
    // header, where it holds one name a file.
    uint64_t nameBytesLeft = 0;
};

// Reads the files of `header`, a plain header, keeping the first `keep`,
// and with `streams` the archive's main StreamsInfo, which places their
// data. False when the header is malformed or keeps names or attributes
// in another stream.
bool ReadStoredFiles(const std::vector<uint8_t>& header, size_t keep, StoredFiles* files,
                     StreamsInfo* streams = nullptr);

// The Unix permission bits (07777) in a file's attributes: archivers on
// Unix store the mode in the high 16 bits and mark that with bit 15.
// False when the attributes hold no mode, or one of all zeros.
bool StoredPermissions(const StoredFile& file, uint16_t* permissions);

// What a file is, from its attributes' Unix half where they hold a mode,
// else as 7-Zip reads it: the directory attribute, or no stream and not an
// empty file, make a folder.
enum class StoredKind : uint8_t { kFile, kDirectory, kSymlink, kOther };
StoredKind StoredKindOf(const StoredFile& file);

// Whether a file's attributes carry the read-only attribute.
bool StoredReadOnly(const StoredFile& file);

}  // namespace refhost
