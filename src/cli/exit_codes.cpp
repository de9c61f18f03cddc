#include "cli/exit_codes.h"

#include <fmt/format.h>

#include <cstdio>

namespace cli {

void Report(const Failure& failure) {
    if (failure) fmt::print(stderr, "arcfilter: {}\n", failure.message);
}

void Warn(const std::string& message) { fmt::print(stderr, "arcfilter: warning: {}\n", message); }

}  // namespace cli
