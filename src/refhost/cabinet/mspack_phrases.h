// What libmspack says only in words. Its error codes tell most failures
// apart; running out of the set's members while decoding a folder that
// continues past them has no code of its own (it reads as a read or format
// error), only a message. The phrases are pinned by a test against the
// installed library, so that a reworded message shows as a failing test
// rather than as plain damage.
#pragma once

#include <span>

#include "refhost/cabinet/mspack_io.h"

namespace refhost {

// Phrases of libmspack's messages that mean the decoding ran past the last
// member of the set it has.
std::span<const char* const> SetIncompletePhrases();

bool SaysSetIncomplete(const MspackMessages& messages);

}  // namespace refhost
