#include "platform/civil_time.h"

namespace platform {

int64_t UtcSeconds(std::tm fields) { return static_cast<int64_t>(::timegm(&fields)); }

}  // namespace platform
