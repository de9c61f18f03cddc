// The host's table of open types, for RegisterStreamTypes: the range
// stream's row, and each archive format's archive and entry types served by
// the streams of backend/.
#pragma once

#include <span>

#include "refhost/stream/stream_registry.h"

namespace refhost {

// Built once, at the first call; its rows live as long as the program.
std::span<const StreamType> HostStreamTypes();

}  // namespace refhost
