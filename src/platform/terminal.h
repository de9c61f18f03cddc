// The terminal (a console on Windows): whether a standard stream is one,
// and a line typed there without echo.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

enum class StandardStream { kInput, kOutput, kError };

// Whether `stream` is a terminal a person reads or types at.
bool IsTerminal(StandardStream stream);

// When standard input is a terminal: shows `prompt` on the terminal, reads
// one line typed there with echo off, and returns true with the line in
// `line` (UTF-8, without its line end, at most `maxBytes` bytes kept).
// False, with nothing asked, when there is no terminal. The typed line end
// still shows, so that the next message starts a line. Should the process
// be ended while it waits (a terminating signal, Ctrl-C, the console
// closing), echo is turned back on first and the ending then takes its
// course as it would have without the prompt. Not for two threads at once.
bool ReadHiddenLine(const char* prompt, size_t maxBytes, std::string* line);

}  // namespace platform
