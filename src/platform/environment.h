// The process's environment variables, as UTF-8 text.
#pragma once

#include <string>

namespace platform {

// The value of the environment variable `name` as UTF-8; empty when it is
// unset or empty. On Windows taken from the wide environment (getenv gives
// it in the code page, where characters outside it are lost).
std::string EnvironmentVariable(const char* name);

}  // namespace platform
