#include "platform/civil_time.h"

namespace platform {

// time_t is 64 bits wide in MinGW-w64's 64-bit runtime.
int64_t UtcSeconds(std::tm fields) { return static_cast<int64_t>(::_mkgmtime(&fields)); }

}  // namespace platform
