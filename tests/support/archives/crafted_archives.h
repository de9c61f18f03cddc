// Archives no archiver writes from a file system: 7z files whose names,
// sizes and entry counts are chosen byte by byte, and PE image headers
// whose last section ends where a test wants it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rel {

namespace fs = std::filesystem;

struct CraftedEntry {
    std::u16string name;  // UTF-16 code units as stored, any of them
    bool folder = false;
    std::string bytes;  // a file's data
    // A file of this many bytes instead, zeros but for `marks`, written as
    // a hole so it costs no disk space.
    uint64_t sparseSize = 0;
    std::vector<std::pair<uint64_t, std::string>> marks;
    // The unpacked size the header declares, when it differs from the data.
    std::optional<uint64_t> declaredSize;
    // A Unix mode stored in the attributes (0120777 and the target as data
    // make a symbolic link); 0 stores none.
    uint32_t unixMode = 0;
    // The attributes stored as they are, in place of those `unixMode` and
    // the kind make.
    std::optional<uint32_t> attributes;

    uint64_t size() const { return sparseSize != 0 ? sparseSize : bytes.size(); }
};

inline CraftedEntry File(std::u16string name, std::string bytes) {
    CraftedEntry e;
    e.name = std::move(name);
    e.bytes = std::move(bytes);
    return e;
}

inline CraftedEntry Folder(std::u16string name) {
    CraftedEntry e;
    e.name = std::move(name);
    e.folder = true;
    return e;
}

inline CraftedEntry Symlink(std::u16string name, std::string target) {
    CraftedEntry e = File(std::move(name), std::move(target));
    e.unixMode = 0120777;
    return e;
}

// Writes a 7z archive: each file with data in a folder of its own with the
// Copy method, no checksums, one modification time for all. Files without
// data and folders are empty streams.
void WriteSevenZip(const fs::path& path, const std::vector<CraftedEntry>& entries);

// Writes a 7z archive whose files share one folder with the Copy method, as
// no archiver writes one, whose packed stream the header says is
// `packedSize` bytes when given, in place of the data's size.
void WriteSolidCopy(const fs::path& path, const std::vector<std::pair<std::u16string, std::string>>& files,
                    std::optional<uint64_t> packedSize = std::nullopt);

// Lets `edit` change the plain header of `archive`, a 7z with a plain header
// (7zz's -mhc=off), then makes the start header say its size and CRC
// again. False when the archive has no plain header or `edit` fails.
bool EditPlainHeader(std::string* archive, const std::function<bool(std::string* header)>& edit);

// Adds to the files of `archive`, a 7z with a plain header, the attributes
// `attributes` (one a file) and a property of `padding` bytes that do not
// compress, which readers pass over; then packs the header with LZMA into
// an encoded header, as archivers store theirs. False when the archive has
// no plain header or the encoder fails.
bool PadAndEncodeHeader(std::string* archive, const std::vector<uint32_t>& attributes, size_t padding);

// Patches the stored name `from` of `archive`, a 7z with a plain header
// (7zz's -mhc=off), to `to`, as many UTF-16 units long, and makes the
// header's CRCs good again: a name no archiver writes from a file system,
// in an archive an archiver wrote. False when the header holds no such name.
bool ReplaceStoredName(std::string* archive, const std::u16string& from, const std::u16string& to);

// A PE image of headers only (one section), padded to `size` bytes, whose
// section's raw data is `sizeOfRawData` bytes at `pointerToRawData`.
std::string PeHeaders(uint32_t pointerToRawData, uint32_t sizeOfRawData, size_t size);

std::u16string Utf16(const std::string& ascii);
uint32_t Crc32(const std::string& bytes);

}  // namespace rel
