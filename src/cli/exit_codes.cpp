#include "cli/exit_codes.h"

#include <fmt/format.h>

#include <cstdio>

#include "refhost/text/printable.h"

namespace cli {

// Messages quote entry names, paths the user gave and the reasons the
// reference host attaches, any of which may hold bytes a terminal acts on:
// every message is printed as the listing prints names.
void Report(const Failure& failure) {
    if (failure) fmt::print(stderr, "arcfilter: {}\n", refhost::Printable(failure.message));
}

void Warn(const std::string& message) { fmt::print(stderr, "arcfilter: warning: {}\n", refhost::Printable(message)); }

}  // namespace cli
