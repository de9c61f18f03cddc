// Archives inside archives, as a host reads them: after each row whose
// entry is an archive the filter reads (identified by its bytes), the rows
// of that inner archive, read through a new filter instance over a stream
// of the entry's bytes; then the outer listing goes on. The walk's limits
// (nested_walk.h), and one on the bytes decoded to look inside entries,
// keep a bomb or a loop from running away.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/commands/archive_access.h"
#include "cli/nesting/nest_limits.h"
#include "cli/nesting/nested_walk.h"
#include "refhost/driver/filter_library.h"

namespace cli {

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

// Lists `top` (opened) and every archive inside it into `sink`. An inner
// archive that fails is reported as a damaged file is, a limit hit as a
// warning naming the entry, and the listing goes on; `totals` counts them
// and `failed`, when given, is told of each. Returns the top-level
// listing's own failure, which the caller reports.
Failure ListNested(const refhost::FilterLibrary& library, OpenArchive& top, const NestLimits& limits,
                   const NestedRowSink& sink, NestedTotals* totals, const NestHooks& hooks = {},
                   const NestedFailureSink& failed = {});

// The container chain as the table shows it: "a.cab > b.7z > " before the
// row's path; empty at the top.
std::string ContainerPrefix(const std::vector<std::string>& container);

}  // namespace cli
