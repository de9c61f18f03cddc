// Shared by a root stream and every stream derived from it: the path of the
// file the root stream reads, the last failure, the catalogue of the last
// archive opened over it, and the meter its decoders count on. One context
// is used by one thread at a time, like the streams themselves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "refhost/backend/catalogue.h"
#include "refhost/stream/decode_meter.h"
#include "refhost/stream/status.h"

namespace refhost {

class StreamContext {
public:
    StreamContext() = default;
    explicit StreamContext(std::string rootPath) : rootPath_(std::move(rootPath)) {}

    // The file the root stream reads; empty when the root is not a file.
    const std::string& RootPath() const { return rootPath_; }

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
    // Entries in the last archive opened, those past the filter's reach too.
    uint32_t EntryCount() const {
        if (!catalogue_) return 0;
        const uint64_t count = std::max<uint64_t>(catalogue_->total, catalogue_->entries.size());
        return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
    }

    // The meter the decoders of archives over this root count their bytes
    // on; none (the default) counts nothing.
    void SetDecodeMeter(std::shared_ptr<DecodeMeter> meter) { meter_ = std::move(meter); }
    DecodeMeter* decodeMeter() const { return meter_.get(); }

private:
    std::string rootPath_;
    Diagnostic last_;
    std::shared_ptr<const Catalogue> catalogue_;
    std::shared_ptr<DecodeMeter> meter_;
};

}  // namespace refhost
