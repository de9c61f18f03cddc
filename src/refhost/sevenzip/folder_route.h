// Which path decodes a 7z folder, decided from its coders in this one
// place: libarchive, which decodes most folders; the LZMA2 folders that
// may decode on several threads (lzma2_entries.h), with a filter above
// them or not; or this host's own folder decoder (folder_decoder.h) for
// folders with a coder libarchive cannot decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "refhost/sevenzip/streams_info.h"

namespace refhost {

enum class FolderPath : uint8_t {
    kLibarchive,
    // One LZMA2 coder over one packed stream, or one filter over such a
    // coder: Lzma2Entries decodes it on several threads when its stretches
    // make that worth it, and leaves it to the route's `single` path
    // otherwise.
    kParallelLzma2,
    kFolderDecoder,
};

struct FolderRoute {
    FolderPath path = FolderPath::kLibarchive;
    // The path that decodes the folder on one thread: kLibarchive or
    // kFolderDecoder (`path` itself unless that is kParallelLzma2).
    FolderPath single = FolderPath::kLibarchive;
    // For kParallelLzma2: the LZMA2 coder, and the filter coder that takes
    // its output when there is one; the folder's unpacked bytes are the
    // filter's output then.
    size_t lzma2 = 0;
    std::optional<size_t> filter;
};

FolderRoute RouteFolder(const HeaderFolder& folder);

}  // namespace refhost
