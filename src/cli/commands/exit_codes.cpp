#include "cli/commands/exit_codes.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "cli/commands/listing_output.h"
#include "platform/termination.h"
#include "refhost/text/printable.h"

namespace cli {

namespace {

// Writes one message line to standard error. A reader of a pipe there that
// went away ends the run as it does on standard output; any other failure
// leaves nowhere to say so, and the exit code still tells.
void PrintLine(const std::string& line) {
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), stderr) == line.size()) return;
    if (platform::ReaderWentAway(errno)) EndForClosedPipe();
}

}  // namespace

// Messages quote entry names, paths the user gave and the reasons the
// reference host attaches, any of which may hold bytes a terminal acts on:
// every message is printed as the listing prints names.
void Report(const Failure& failure) {
    if (failure) PrintLine(fmt::format("arcfilter: {}\n", refhost::Printable(failure.message)));
}

void Warn(const std::string& message) {
    PrintLine(fmt::format("arcfilter: warning: {}\n", refhost::Printable(message)));
}

}  // namespace cli
