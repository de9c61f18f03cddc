#include "platform/environment.h"

#include <cstdlib>

namespace platform {

// The bytes as the environment holds them: UTF-8 under a UTF-8 locale.
std::string EnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace platform
