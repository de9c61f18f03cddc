/*
 * Turns a limit that was hit into one line of warning text, naming the place, the bound in force
 * and, where there is one, the option that changes it.
 */
#include "cli/nesting/nest_limits.h"

#include <fmt/format.h>

#include "refhost/text/printable.h"

namespace cli {

std::string LimitMessage(NestLimit limit, const std::string& chain, const NestLimits& limits) {
    // Entry paths come from the archive, so the chain is made printable once here, before a case
    // puts it in a message.
    const std::string shown = refhost::Printable(chain);
    switch (limit) {
        case NestLimit::kDepth:
            return fmt::format("{}: not entered: it lies deeper than {} levels of archives (--max-depth)", shown,
                               limits.maxDepth);
        case NestLimit::kHeldBytes:
            return fmt::format(
                "{}: not entered: its bytes would pass the {} bytes held for inner archives "
                "(--max-inner-bytes)",
                shown, limits.maxHeldBytes);
        case NestLimit::kEntries:
            return fmt::format("{}: the walk stopped after {} entries (--max-entries)", shown, limits.maxEntries);
        // A repeat has no number to raise, so this message names no option.
        case NestLimit::kRepeat:
            return fmt::format("{}: not entered: it holds the same bytes as an archive it is in", shown);
        case NestLimit::kDecodedBytes:
            return fmt::format(
                "{}: not read: the walk decoded the {} bytes it may (--max-decoded-bytes); "
                "no entry after it is looked inside",
                shown, limits.maxDecodedBytes);
    }
    // Reached only by a value that is none of the enumerators.
    return shown;
}

}  // namespace cli
