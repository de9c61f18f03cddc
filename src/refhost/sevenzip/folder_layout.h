// Where each file's data lies in a 7z archive, from its header: the folder
// that holds it, where in that folder's unpacked bytes, how long, and the
// CRC the header gives it; and where each folder's packed streams are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "refhost/sevenzip/stored_files.h"
#include "refhost/sevenzip/streams_info.h"

namespace refhost {

struct FileData {
    bool hasStream = false;  // false for a folder or an empty file
    uint32_t folder = 0;
    uint64_t offset = 0;  // within the folder's unpacked bytes
    uint64_t size = 0;
    std::optional<uint32_t> crc;
};

struct FolderLayout {
    StreamsInfo streams;                // the archive's main StreamsInfo
    std::vector<uint64_t> packOffsets;  // each folder's first packed stream, from the archive's first byte
    std::vector<uint64_t> packSizes;    // each folder's packed bytes, all its packed streams
    std::vector<size_t> firstPacks;     // each folder's first packed stream in streams.packSizes
    std::vector<size_t> firstStreams;   // each folder's first stream in streams.streamSizes
    std::vector<FileData> files;        // the files kept, in the header's order
};

// Where the data of `files`, read from a header whose main StreamsInfo is
// `streams`, lies. False, with `layout` empty, when its files and streams
// do not add up.
bool LayOutFiles(const StoredFiles& files, StreamsInfo streams, FolderLayout* layout);

}  // namespace refhost
