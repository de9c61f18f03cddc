// Faults of a 7z header that libarchive passes over, found in the header's
// own record before libarchive reads a folder's data: names left over past the
// files' names (libarchive gives each file the name of another), and a
// folder of several files stored with Copy in fewer packed bytes than it
// unpacks to (libarchive spins for ever skipping to a file past its packed
// end).
#pragma once

#include <string>

#include "refhost/sevenzip/stored_files.h"
#include "refhost/sevenzip/streams_info.h"

namespace refhost {

// What is wrong with the header whose files are `files` and whose main
// StreamsInfo is `streams`; empty when nothing is.
std::string HeaderFault(const StoredFiles& files, const StreamsInfo& streams);

}  // namespace refhost
