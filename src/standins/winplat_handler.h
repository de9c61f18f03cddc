// Linux stand-in for Windows structured exceptions: a host registers a
// handler that sees every RaiseException and may leave it by a jump (for
// instance siglongjmp) to regain control. A handler that returns from a
// non-continuable exception, or no handler at all, ends the process the
// way an unhandled exception does.
#pragma once

#include <cstdint>

extern "C" {
typedef void (*WinplatExceptionHandler)(uint32_t code, uint32_t flags, uint32_t argumentCount,
                                        const uintptr_t* arguments);
// Installs the handler for the whole process; returns the previous one.
WinplatExceptionHandler WinplatSetExceptionHandler(WinplatExceptionHandler handler);
}

// The status the process ends with after an unhandled exception: the
// exception code's low byte, as the 8-bit exit status of a Linux process.
inline int WinplatExitStatusFor(uint32_t code) { return static_cast<int>(code & 0xFFu); }
