// The facts of the entries of the archive opened last over a root stream
// (kind, permission bits, read-only), by entry index, for whoever drives
// the filter over it: what the catalogue knows beyond what the filter asks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "refhost/backend/catalogue.h"
#include "refhost/stream/stream_context.h"

namespace refhost {

class EntryFactsLookup {
public:
    EntryFactsLookup() = default;
    // The catalogue the archive open over `context` left there, if any.
    explicit EntryFactsLookup(const StreamContext& context)
        : catalogue_(std::dynamic_pointer_cast<const Catalogue>(context.attachment())) {}

    // Facts about entry `index`, if known.
    bool Facts(uint32_t index, EntryFacts* facts) const {
        if (!catalogue_ || index >= catalogue_->entries.size()) return false;
        *facts = catalogue_->entries[index].facts;
        return true;
    }
    // Entries in the archive, those past the filter's reach too.
    uint32_t EntryCount() const {
        if (!catalogue_) return 0;
        const uint64_t count = std::max<uint64_t>(catalogue_->total, catalogue_->entries.size());
        return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
    }

private:
    std::shared_ptr<const Catalogue> catalogue_;
};

}  // namespace refhost
