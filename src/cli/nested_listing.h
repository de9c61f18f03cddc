// Archives inside archives, as a host reads them: after each row whose
// entry is an archive the filter reads (identified by its bytes), the rows
// of that inner archive, read through a new filter instance over a stream
// of the entry's bytes; then the outer listing goes on. Limits on depth,
// on the bytes held for inner archives and on the entries listed keep a
// bomb or a loop from running away.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/archive_access.h"
#include "refhost/driver/filter_library.h"

namespace cli {

struct NestLimits {
    unsigned maxDepth = 8;                      // inner archives this deep are not entered
    uint64_t maxHeldBytes = uint64_t{4} << 30;  // bytes held for inner archives, per top-level file
    uint64_t maxEntries = 1'000'000;            // rows listed, per top-level file, all levels
    uint64_t memoryBytes = uint64_t{64} << 20;  // an inner archive's bytes kept in memory up to this
};

// A row and where it is: the entry paths (UTF-8, as the filter sent them)
// from the top-level archive down to the archive that holds it; empty at
// the top.
using NestedRowSink = std::function<void(const refhost::Row& row, const std::vector<std::string>& container)>;

struct NestedTotals {
    uint64_t archives = 0;  // inner archives entered
    uint64_t rows = 0;      // rows listed, all levels
};

// Lists `top` (opened) and every archive inside it into `sink`. Failures of
// inner archives are reported as warnings and the listing goes on; a limit
// hit is a warning too. The result: the top-level listing's own failure, or
// else the first inner failure (kExitLimit for a limit).
Failure ListNested(const refhost::FilterLibrary& library, OpenArchive& top, const NestLimits& limits,
                   const NestedRowSink& sink, NestedTotals* totals);

// The container chain as the table shows it: "a.cab > b.7z > " before the
// row's path; empty at the top.
std::string ContainerPrefix(const std::vector<std::string>& container);

}  // namespace cli
