// The file IDs the filter declares, one row each, and how it opens a file
// of each: the filter's own table, inside the library. VwGetInfo reports
// the file IDs in row order; VwStreamOpen takes the open types of a file,
// and whether its payload has to be located first, from its row. (A host
// keeps its own table of the formats it serves.)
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
