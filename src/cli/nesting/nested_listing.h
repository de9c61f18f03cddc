// Archives inside archives, as a host reads them: after each row whose
// entry is an archive the filter reads (identified by its bytes), the rows
// of that inner archive, read through a new filter instance over a stream
// of the entry's bytes; then the outer listing goes on. Limits on depth,
// on the bytes held for inner archives, on the bytes decoded and on the
// entries listed keep a bomb or a loop from running away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/archive_access.h"
#include "refhost/driver/filter_library.h"

namespace cli {

struct NestLimits {
    unsigned maxDepth = 8;                          // inner archives this deep are not entered
    uint64_t maxHeldBytes = uint64_t{4} << 30;      // bytes held for inner archives, per top-level file
    uint64_t maxEntries = 1'000'000;                // rows listed, per top-level file, all levels
    uint64_t memoryBytes = uint64_t{64} << 20;      // an inner archive's bytes kept in memory up to this
    uint64_t maxDecodedBytes = uint64_t{16} << 30;  // bytes decoded to look inside entries, per top-level file
    std::string spoolFolder = "/tmp";               // where an inner archive's bytes beyond memory go
};

// The limits, each named once: what a message says when one is hit.
enum class NestLimit { kDepth, kHeldBytes, kEntries, kRepeat, kDecodedBytes };

// The warning for `limit` hit at `chain`, the entry not entered (or the
// archive whose walk stopped) as "file > entry > entry", made printable.
std::string LimitMessage(NestLimit limit, const std::string& chain, const NestLimits& limits);

// A row and where it is: the entry paths (UTF-8, as the filter sent them)
// from the top-level archive down to the archive that holds it; empty at
// the top.
using NestedRowSink = std::function<void(const refhost::Row& row, const std::vector<std::string>& container)>;

// An inner archive that failed or a limit hit (kExitLimit), reported on
// standard error already, and where: the entry paths from the top-level
// archive down to the inner archive that failed or was not entered (down
// to the archive whose walk stopped, for a limit on the whole walk).
using NestedFailureSink = std::function<void(const Failure& failure, const std::vector<std::string>& chain)>;

struct NestedTotals {
    uint64_t archives = 0;  // inner archives entered
    uint64_t rows = 0;      // rows listed, all levels
    uint64_t failures = 0;  // inner archives that failed, and limits hit
    int exitCode = 0;       // of the first of those, in listing order (kExitLimit for a limit)
};

// How the walk hands streams to the filter: by default as they are; a test
// wraps each (an inner archive's stream, `destination` false; the stream an
// entry is extracted into, true) to watch or fail the filter's calls. The
// wrapper stays the caller's and outlives the walk.
struct NestHooks {
    std::function<HostIO*(HostIO* stream, bool destination)> wrap;
};

// Lists `top` (opened) and every archive inside it into `sink`. An inner
// archive that fails is reported as a damaged file is, a limit hit as a
// warning naming the entry, and the listing goes on; `totals` counts them
// and `failed`, when given, is told of each. Returns the top-level
// listing's own failure, which the caller reports.
Failure ListNested(const refhost::FilterLibrary& library, OpenArchive& top, const NestLimits& limits,
                   const NestedRowSink& sink, NestedTotals* totals, const NestHooks& hooks = {},
                   const NestedFailureSink& failed = {});

// The digest a spool takes of its bytes (refhost::ByteDigest), of a whole
// stream read from its start; none when it cannot be read.
std::optional<uint64_t> StreamDigest(HostIO* stream);

// The container chain as the table shows it: "a.cab > b.7z > " before the
// row's path; empty at the top.
std::string ContainerPrefix(const std::vector<std::string>& container);

}  // namespace cli
