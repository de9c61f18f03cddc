// Links whose targets libarchive cannot read. libarchive reads a link's
// target as it reads the catalogue, and fails the whole archive when the
// link's folder has a coder only this host decodes (folder_route.h); once
// it has read a folder's data it decodes every folder it skips after, so a
// link it reads from its own folder stops it at the next folder only this
// host decodes. The header shown to it instead gives every link a regular
// file's type, nothing else changed: it lists them, leaves their data
// unread and goes on to the entries after them. The catalogue marks them
// links again, and their targets are read as a file's data: through
// DecodedEntries, or libarchive's cursor.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "refhost/sevenzip/signature.h"
#include "refhost/stream/parent_io.h"

namespace refhost {

struct HiddenLinks {
    // What libarchive reads in place of the archive's start header, and of
    // its header from `headerAt` (from the start header's first byte): the
    // plain header, the links' types changed, and the start header that
    // points at it.
    std::array<uint8_t, kSevenZipStartHeaderSize> start{};
    uint64_t headerAt = 0;
    std::vector<uint8_t> header;
    // For each of the header's files, whether it is a link given a file's type.
    std::vector<bool> hidden;

    bool Hidden(uint64_t index) const { return index < hidden.size() && hidden[static_cast<size_t>(index)]; }
    // The bytes libarchive's reader sees: the archive's up to `headerAt`,
    // then the changed header.
    uint64_t size() const { return headerAt + header.size(); }
};

// Hides the links of the archive whose start header is at `base` in `io`,
// `size` bytes from there to its end, among the files the filter reaches.
// False when it has none, or its header cannot be read this way.
bool HideLinks(ParentIO& io, uint64_t base, uint64_t size, HiddenLinks* out);

}  // namespace refhost
