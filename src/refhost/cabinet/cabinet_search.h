// Where the cabinets lie in a stream that does not begin with one: a
// self-extracting program carries its cabinet appended or as a resource,
// and other files hold a cabinet after other data, or several one after
// another. libmspack's search finds them: it reads the stream once, front
// to back, and reads each candidate header it meets as a cabinet's, so
// that bytes which merely hold the signature are passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "arcfilter/host_io.h"
#include "refhost/stream/status.h"

namespace refhost {

// A cabinet the search found: where it begins, and the size its header
// records.
struct FoundCabinet {
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct CabinetSearch {
    int32_t status = kOk;  // kOk once the whole stream was searched
    Diagnostic failure;    // why it was not, otherwise
    // Each cabinet found, in the stream's order.
    std::vector<FoundCabinet> found;
    // When none was found: the first signature followed by what has the
    // shape of a cabinet header (reserved fields zero, format version 1.3,
    // the file list after the header and within the recorded size). It is
    // a cabinet too damaged to read, not data that holds the signature.
    std::optional<uint64_t> damaged;
};

// Searches the `size` bytes of `stream`. The answer for a stream of this
// host is kept while the stream lives: identifying a file and then opening
// its Cabinet archive stream read the file once.
CabinetSearch SearchCabinets(HostIO* stream, uint64_t size);

}  // namespace refhost
