// The table from IOOpen type to the routine that serves it. The stream
// layer gives the range stream's row; the formats (formats/) build the
// table of it and their archive and entry types, which is handed to the
// stream layer once, by RegisterStreamTypes, before the host's first
// stream opens. Nothing else in the host switches on open types.
#pragma once

#include <cstdint>
#include <span>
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

// Builds a table of open types, row by row.
class StreamRegistry {
public:
    void Add(const StreamType& row);
    const StreamType* Find(uint32_t type) const;
    const std::vector<StreamType>& Rows() const { return rows_; }

private:
    std::vector<StreamType> rows_;
};

// The range stream's row.
void RegisterRangeStream(StreamRegistry& registry);

// Gives the stream layer the table every IOOpen of this host's streams
// looks its type up in. Called once, by whoever sets up the host, before
// its first stream opens; `rows` must outlive every stream.
void RegisterStreamTypes(std::span<const StreamType> rows);

// The IOOpen of every stream of this host: kErrUnsupported for a type the
// registered table lacks. Opening with no table registered is a fault of
// the program, which it ends with a message naming RegisterStreamTypes.
int32_t OpenDerived(HostIO** slot, uint32_t type, void* params, uint32_t mode);

}  // namespace refhost
