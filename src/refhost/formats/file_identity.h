// Which of the filter's file IDs a file is, from its own first bytes, as
// a host identifies a format before it picks a filter.
#pragma once

#include <cstdint>
#include <string>

#include "arcfilter/host_io.h"

namespace refhost {

struct FileIdentity {
    uint16_t fileId = 0;      // 0 when the file is none of the three
    std::string description;  // what was found, for a message
};

FileIdentity IdentifyFile(HostIO* stream);

}  // namespace refhost
