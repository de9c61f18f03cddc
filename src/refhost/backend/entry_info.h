// An entry stream's answers to IOGetInfo, from its catalogue entry.
#pragma once

#include <cstdint>

#include "refhost/backend/catalogue.h"

namespace refhost {

// The size (none at 4 GiB or more, which 32 bits cannot hold), the time
// (none when missing or outside 32 bits) and the UTF-16 path of entry
// `index`; kErrGeneric for any other id.
int32_t AnswerEntryInfo(const Catalogue& catalogue, uint32_t index, uint32_t id, void* buffer);

}  // namespace refhost
