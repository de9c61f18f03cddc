// What the stub filter library declares, for the tests that load it.
#pragma once

#include <cstdint>

namespace stub {

// More file IDs than any real filter declares, 1820, 1826 and 1827 among them.
constexpr uint16_t kFirstFileId = 1801;
constexpr uint16_t kFileIdCount = 40;
constexpr const char kBuildDate[] = "Jan  2 2024";
constexpr const char kBuildTime[] = "03:04:05";

}  // namespace stub
