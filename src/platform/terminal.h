// The terminal (a console on Windows): whether a standard stream is one,
// and a line typed there without echo.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

enum class StandardStream { kInput, kOutput, kError };

// Whether `stream` is a terminal a person reads or types at.
bool IsTerminal(StandardStream stream);

enum class HiddenLine {
    kRead,        // a line was typed, and is whole
    kNoTerminal,  // standard input is no terminal: nothing was asked
    kTooLong,     // the line typed had more bytes than allowed: none is kept
};

// When standard input is a terminal: shows `prompt` on the terminal, reads
// one line typed there with echo off, and gives kRead with the line in
// `line` (UTF-8, without its line end). A line of more than `maxBytes`
// bytes is read to its end and refused whole (kTooLong, `line` empty),
// never cut, even when erased back to the limit after going past it; on a POSIX terminal a line of any length arrives
// whole, past the kernel's own line buffer (4095 bytes), as the typing is read byte by byte with the terminal's erase,
// kill and end-of-file keys handled here. The typed line end still shows, so that the next message starts a line.
// Should the process be ended while it waits (a terminating signal,
// Ctrl-C, the console closing), echo is turned back on first and the
// ending then takes its course as it would have without the prompt. Not
// for two threads at once.
HiddenLine ReadHiddenLine(const char* prompt, size_t maxBytes, std::string* line);

}  // namespace platform
