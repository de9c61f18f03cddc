// The table from IOOpen type to the routine that serves it: the range
// stream's row and two for each archive format of formats/format_table.cpp.
// Nothing else in the host switches on open types.
#pragma once

#include <cstdint>
#include <vector>

#include "arcfilter/host_io.h"

namespace refhost {

struct StreamType;

// Serves one IOOpen of `row`'s type: `slot`, `params` and `mode` as the
// caller passed them.
using OpenRoutine = int32_t (*)(const StreamType& row, HostIO** slot, void* params, uint32_t mode);

struct StreamType {
    uint32_t type;
    const char* name;
    OpenRoutine open;
    const void* serves;  // what the routine serves (an archive format's row), or null
};

class StreamRegistry {
public:
    void Add(const StreamType& row);
    const StreamType* Find(uint32_t type) const;
    const std::vector<StreamType>& Rows() const { return rows_; }

private:
    std::vector<StreamType> rows_;
};

// The table every stream of this host opens through, built once: the range
// stream's row and the two of each archive format (formats/).
const StreamRegistry& HostStreamTypes();

// The range stream's row.
void RegisterRangeStream(StreamRegistry& registry);

// The IOOpen of every stream of this host.
int32_t OpenDerived(HostIO** slot, uint32_t type, void* params, uint32_t mode);

}  // namespace refhost
