// Faults of a 7z header that libarchive passes over, found in the header's
// own record before libarchive reads the archive: names left over past the
// files' names (libarchive gives each file the name of another), and a
// folder of several files stored with Copy in fewer packed bytes than it
// unpacks to (libarchive spins for ever skipping to a file past its packed
// end).
#pragma once

#include <cstdint>
#include <string>

#include "refhost/stream/parent_io.h"

namespace refhost {

// What is wrong with the header of the archive whose start header is at
// `base` in `io`, which holds `size` bytes from there to its end; empty
// when nothing is, or when the header cannot be read this way (libarchive
// then reports what it makes of it).
std::string HeaderFault(ParentIO& io, uint64_t base, uint64_t size);

}  // namespace refhost
