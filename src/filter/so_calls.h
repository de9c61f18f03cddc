// How the filter calls the host's output routines. The argument lists are
// those of arcfilter/output_routines.h, except that a 32-bit number travels
// as a full argument word with its upper half zero, whatever the calling
// convention leaves unspecified there.
#pragma once

#include <cstdint>

#include "filter/filter_proc.h"

using SoWord = uint64_t;  // a 32-bit number, zero-extended

using SoCallChar = void (*)(uint16_t unit, SoUser, SoUser);
using SoCallBreak = uint16_t (*)(uint16_t kind, SoWord zero, SoUser, SoUser);
using SoCallCell = void (*)(const void* value, SoUser, SoUser);
using SoCallNoArg = void (*)(SoUser, SoUser);
using SoCallOne = void (*)(SoWord, SoUser, SoUser);
using SoCallThree = void (*)(SoWord, SoWord, SoWord, SoUser, SoUser);
using SoCallFour = void (*)(SoWord, SoWord, SoWord, SoWord, SoUser, SoUser);
using SoCallName = void (*)(const char* name, SoUser, SoUser);

// Calls SO routine `id` with its own arguments followed by the user values.
template <typename Fn, typename... Args>
inline auto CallSo(const FilterProc* proc, int id, Args... args) {
    auto routine = reinterpret_cast<Fn>(proc->soRtns[id - 1]);
    return routine(args..., proc->user1, proc->user2);
}
