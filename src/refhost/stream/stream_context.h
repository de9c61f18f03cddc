// Shared by a root stream and every stream derived from it: the last
// failure, and the catalogue of the last archive opened over it. One
// context is used by one thread at a time, like the streams themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "refhost/archive/catalogue.h"
#include "refhost/stream/status.h"

namespace refhost {

class StreamContext {
public:
    void Report(ErrorKind kind, std::string message) { last_ = {kind, std::move(message)}; }
    void Report(Diagnostic diagnostic) { last_ = std::move(diagnostic); }
    const Diagnostic& Last() const { return last_; }
    void Clear() { last_ = {}; }

    void SetCatalogue(std::shared_ptr<const Catalogue> catalogue) { catalogue_ = std::move(catalogue); }
    // Facts about entry `index` of the last archive opened, if known.
    bool Facts(uint32_t index, EntryFacts* facts) const {
        if (!catalogue_ || index >= catalogue_->entries.size()) return false;
        *facts = catalogue_->entries[index].facts;
        return true;
    }
    uint32_t EntryCount() const { return catalogue_ ? static_cast<uint32_t>(catalogue_->entries.size()) : 0; }

private:
    Diagnostic last_;
    std::shared_ptr<const Catalogue> catalogue_;
};

}  // namespace refhost
