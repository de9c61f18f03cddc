// The formats the filter handles: the one place that lists them. VwGetInfo
// reports their file IDs in row order; VwStreamOpen takes the open types of
// a file, and whether its payload has to be located first, from its row.
#pragma once

#include <cstdint>

struct FormatRow {
    uint16_t fileId;
    uint8_t classByte;     // 5 in every row; never reported
    char displayName[33];  // NUL-filled; never reported
    uint32_t archiveType;  // IOOpen type of the archive stream
    uint32_t entryType;    // IOOpen type of the archive's entry streams
    bool locatePayload;    // a range stream over the payload is opened first
};

inline constexpr int kFormatCount = 3;
extern const FormatRow kFormatTable[kFormatCount];

// The row of a file ID; null for a file ID the filter does not declare.
const FormatRow* FindFormat(uint16_t fileId);
