#include "refhost/stream/stream_registry.h"

#include <cstdio>
#include <cstdlib>

#include "refhost/stream/status.h"

namespace refhost {

namespace {

// Set before the host's first stream opens, then only read.
std::span<const StreamType> registered;

}  // namespace

void StreamRegistry::Add(const StreamType& row) { rows_.push_back(row); }

const StreamType* StreamRegistry::Find(uint32_t type) const {
    for (const StreamType& row : rows_) {
        // The pointer is into rows_, so a later Add may invalidate it; the first row of a type
        // wins.
        if (row.type == type) return &row;
    }
    return nullptr;
}

void RegisterStreamTypes(std::span<const StreamType> rows) { registered = rows; }

int32_t OpenDerived(HostIO** slot, uint32_t type, void* params, uint32_t mode) {
    if (registered.empty()) {
        std::fputs("refhost: a stream was opened before RegisterStreamTypes gave the host its open types\n", stderr);
        std::abort();
    }
    if (slot == nullptr || params == nullptr) return kErrBadRequest;
    for (const StreamType& row : registered) {
        if (row.type == type) return row.open(row, slot, params, mode);
    }
    // The slot may hold the caller's parent; leave nothing to close.
    *slot = nullptr;
    return kErrUnsupported;
}

}  // namespace refhost
