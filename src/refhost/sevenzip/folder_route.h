// Which path decodes a 7z folder, decided from its coders in this one
// place: libarchive, which decodes most folders; the LZMA2 folders that
// may decode on several threads (lzma2_entries.h); or this host's own
// folder decoder (folder_decoder.h) for folders with a coder libarchive
// cannot decode.
#pragma once

#include <cstdint>

#include "refhost/sevenzip/streams_info.h"

namespace refhost {

enum class FolderPath : uint8_t {
    kLibarchive,
    // One LZMA2 coder over one packed stream: Lzma2Entries decodes it on
    // several threads when its stretches make that worth it, and leaves it
    // to libarchive otherwise.
    kParallelLzma2,
    kFolderDecoder,
};

FolderPath RouteFolder(const HeaderFolder& folder);

}  // namespace refhost
