// What libmspack's failures mean, in the words of this host's messages:
// a cabinet whose headers cannot be read, a folder compressed in a way
// libmspack does not decode, an entry whose decoding failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "refhost/cabinet/mspack_io.h"
#include "refhost/stream/status.h"

namespace refhost {

// Why libmspack could not read a cabinet's headers: `facts` are those of
// the reads it made, since a failed read of the stream says MSPACK_ERR_READ
// as truncated headers do.
Diagnostic HeaderError(int error, const MspackReadFacts& facts, const MspackMessages& messages);

// Why a compression type cannot be decoded, or null.
const char* Unsupported(int compType);
// The compression method's name: "MSZIP", "LZX", ...
std::string MethodName(int compType);

// Why an entry's decoding failed with libmspack's `error`, `facts` being
// those of the run's reads, `shortBy` the bytes it fell short of the
// entry's size and `memberNames` the set's members by number, as messages
// show them. Leaves out libmspack's own message, which the caller adds to
// a reason of kind kDamaged.
Diagnostic DecodeError(int error, const MspackReadFacts& facts, uint64_t shortBy,
                       const std::vector<std::string>& memberNames);

}  // namespace refhost
