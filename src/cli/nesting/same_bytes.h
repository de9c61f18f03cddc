// Whether an inner archive holds the bytes of an archive it is in: the
// walk does not enter it again. Sizes and digests that differ tell most
// pairs apart cheaply; equal ones are confirmed byte by byte, since a
// 64-bit FNV-1a digest is easily made to collide.
#pragma once

#include <cstdint>
#include <optional>

#include "arcfilter/host_io.h"

namespace cli {

// An archive's bytes as the walk holds them: a stream read from its start,
// its size, and its digest (refhost::ByteDigest) when known; an unknown
// one is taken from the stream when first needed and kept.
struct ArchiveBytes {
    HostIO* stream = nullptr;
    uint64_t size = 0;
    std::optional<uint64_t> digest;
};

// The digest a spool takes of its bytes (refhost::ByteDigest), of a whole
// stream read from its start; none when it cannot be read. The stream is
// left where it was.
std::optional<uint64_t> StreamDigest(HostIO* stream);

// Whether the two streams read the same bytes from their starts to their
// ends; false when either cannot be read. Each is left where it was.
bool StreamsMatch(HostIO* a, HostIO* b);

// Whether `a` and `b` hold the same bytes: the same size and digest, and
// then the same bytes.
bool SameBytes(ArchiveBytes& a, ArchiveBytes& b);

}  // namespace cli
