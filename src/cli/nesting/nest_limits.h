// The limits on a walk into archives inside archives, which keep a bomb or
// a loop from running away, and the one warning each gives when hit.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_system.h"

namespace cli {

struct NestLimits {
    unsigned maxDepth = 8;                                // inner archives this deep are not entered
    uint64_t maxHeldBytes = uint64_t{4} << 30;            // bytes held for inner archives, per top-level file
    uint64_t maxEntries = 1'000'000;                      // rows listed, per top-level file, all levels
    uint64_t memoryBytes = uint64_t{64} << 20;            // an inner archive's bytes kept in memory up to this
    uint64_t maxDecodedBytes = uint64_t{16} << 30;        // bytes decoded to look inside entries, per top-level file
    std::string spoolFolder = platform::ScratchFolder();  // where an inner archive's bytes beyond memory go
};

// The limits, each named once: what a message says when one is hit.
enum class NestLimit { kDepth, kHeldBytes, kEntries, kRepeat, kDecodedBytes };

// The warning for `limit` hit at `chain`, the entry not entered (or the
// archive whose walk stopped) as "file > entry > entry", made printable.
std::string LimitMessage(NestLimit limit, const std::string& chain, const NestLimits& limits);

}  // namespace cli
