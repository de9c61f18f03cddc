/*
 * Maps an open type to its routine by a linear search of the registered rows. OpenDerived checks
 * the arguments, then hands over.
 */
#include "refhost/stream/stream_registry.h"

#include "refhost/stream/status.h"

namespace refhost {

void StreamRegistry::Add(const StreamType& row) { rows_.push_back(row); }

const StreamType* StreamRegistry::Find(uint32_t type) const {
    for (const StreamType& row : rows_) {
        // The pointer is into rows_, so a later Add may invalidate it; the first row of a type
        // wins.
        if (row.type == type) return &row;
    }
    return nullptr;
}

int32_t OpenDerived(HostIO** slot, uint32_t type, void* params, uint32_t mode) {
    if (slot == nullptr || params == nullptr) return kErrBadRequest;
    const StreamType* row = HostStreamTypes().Find(type);
    if (row == nullptr) {
        // The slot may hold the caller's parent; leave nothing to close.
        *slot = nullptr;
        return kErrUnsupported;
    }
    return row->open(*row, slot, params, mode);
}

}  // namespace refhost
