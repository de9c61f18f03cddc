// The formats the filter handles: the one place that lists them.
#pragma once

#include <cstdint>

struct FormatRow {
    uint16_t fileId;
    uint8_t classByte;
    char displayName[33];
};

inline constexpr int kFormatCount = 3;
extern const FormatRow kFormatTable[kFormatCount];
