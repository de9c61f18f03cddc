// The stack-overrun failure policy. Guarded routines (the compiler's stack
// protector) keep a copy of the module cookie in their frame; when it is
// found damaged at exit, the host's core library decides between a
// structured exception the host can catch and the end of the process.
#pragma once

#include <cstdint>

inline constexpr uint32_t kStackBufferOverrun = 0xC0000409u;    // STATUS_STACK_BUFFER_OVERRUN
inline constexpr uint64_t kCookieMask = 0x0000FFFFFFFFFFFFull;  // the top 16 bits stay zero

// The module-wide cookie, set once when the module loads.
uint64_t GuardCookie();

// The check of a value derived from a guarded frame: returns when it is the
// intact cookie; otherwise asks the host's switch and never returns.
void GuardCheck(uint64_t value);
