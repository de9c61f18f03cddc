// The self-contained stretches of an LZMA2 stream. Each chunk header says
// whether the chunk resets the dictionary (an uncompressed chunk 0x01, an
// LZMA chunk 0xE0..0xFF); from such a chunk on, nothing refers to the
// bytes before it, so the chunks up to the next reset decode on their own,
// a raw LZMA2 stream once an end byte follows them. 7zz's writer resets the
// dictionary at each block it compresses on a thread of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "refhost/stream/parent_io.h"

namespace refhost {

struct Lzma2Segment {
    uint64_t packedOffset = 0;  // within the packed stream
    uint64_t packedSize = 0;    // its chunks, without the end byte
    uint64_t unpackedOffset = 0;
    uint64_t unpackedSize = 0;
};

// A stretch smaller than this is joined to the one after it (two of them
// decode as one stream as well), so a stream of many small resets still
// makes pieces worth a thread's while.
inline constexpr uint64_t kLzma2SegmentJoin = 512 * 1024;
// More stretches than this are not tracked: a stream that makes them is
// left to one decoder.
inline constexpr size_t kLzma2MaxSegments = size_t{1} << 20;

// Walks the chunk headers of the LZMA2 stream of `packSize` bytes at
// `offset` in `io`, reading the headers only, and fills `segments` with its
// stretches, in order, each beginning at a dictionary reset. False, with
// `segments` empty, when a chunk header is malformed, the chunks do not
// add up to `packSize` packed and `unpackSize` unpacked bytes with the end
// byte last, a read fails, or there are too many stretches.
bool ScanLzma2Segments(ParentIO& io, uint64_t offset, uint64_t packSize, uint64_t unpackSize,
                       std::vector<Lzma2Segment>* segments);

}  // namespace refhost
