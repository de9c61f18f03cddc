// The walk into archives inside archives that list, scan and extract share:
// the archives entered, level by level, from a top-level one down. For
// each entry the command does its own work (a row listed, a file written)
// and may hand back the entry's bytes; when they are an archive the filter
// reads, and no limit forbids it, the walk opens it through a new filter
// instance and walks its entries one level down, then the outer walk goes
// on. Limits on depth, on the bytes held for inner archives and on the
// entries walked, and a check for an archive that holds the bytes of one
// it is in, keep a bomb or a loop from running away; each limit is warned
// of once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/commands/archive_access.h"
#include "cli/nesting/nest_limits.h"
#include "cli/nesting/same_bytes.h"
#include "refhost/driver/filter_library.h"
#include "refhost/stream/decode_meter.h"

namespace cli {

// How the walk hands streams to the filter: by default as they are; a test
// wraps each (an inner archive's stream, `destination` false; the stream an
// entry is extracted into, true) to watch or fail the filter's calls. The
// wrapper stays the caller's and outlives the walk.
struct NestHooks {
    std::function<HostIO*(HostIO* stream, bool destination)> wrap;
};

// The bytes of an entry that may be an inner archive, read from its start.
struct InnerBytes {
    refhost::StreamPtr stream;
    uint64_t size = 0;
    std::optional<uint64_t> digest;  // when the stream took it as it was filled
};

// What a command does as the walk goes. `container` is the chain of entry
// paths from the top-level archive down to the archive at hand (empty at
// the top); `chain`, for a failure or a limit, the container with the
// entry that failed or was not entered (or down to the archive whose walk
// stopped, for a limit on the whole walk).
class NestVisitor {
public:
    virtual ~NestVisitor() = default;
    // Whether the walk stops before its next entry, at every level.
    virtual bool Stopped() const { return false; }
    // Does the command's work for `row` of `archive`; returns the entry's
    // bytes to look at as an inner archive, or none.
    virtual std::optional<InnerBytes> Entry(OpenArchive& archive, const refhost::Row& row,
                                            const std::vector<std::string>& container) = 0;
    // Whether the rows an inner archive listed before its listing failed
    // are walked (the failure reported after them), or the archive is
    // reported failed and not walked.
    virtual bool WalksRowsOfAFailedListing() const = 0;
    // Before the walk goes into `inner` (opened and listed), entered from
    // the entry Entry last handed bytes for; false keeps it out.
    virtual bool Descend(const OpenArchive& holder, const OpenArchive& inner) = 0;
    // After the walk of an inner archive Descend let in.
    virtual void Ascend() = 0;
    // An inner archive that failed, to report.
    virtual void Failed(const Failure& failure, const std::vector<std::string>& chain) = 0;
    // A limit hit, its warning made.
    virtual void LimitHit(const std::string& message, const std::vector<std::string>& chain) = 0;
};

class NestedWalk {
public:
    // `meter`, when given, counts the decoding of every inner archive.
    NestedWalk(const refhost::FilterLibrary& library, const NestLimits& limits, NestVisitor& visitor,
               const NestHooks& hooks = {}, std::shared_ptr<refhost::DecodeMeter> meter = nullptr);

    // Walks the rows of `top` (opened), listing them first; returns the
    // top-level listing's own failure, which the caller reports.
    Failure Walk(OpenArchive& top);
    // Walks the rows chosen of `top` (opened and listed).
    void Walk(OpenArchive& top, std::span<const refhost::Row* const> rows);

    // Warns of `limit` hit at `chain` (its entry paths below the top in
    // `container`, with `entry` when one is named).
    void Hit(NestLimit limit, const std::string& chain, const std::vector<std::string>& container,
             const std::string* entry = nullptr);

    // The bytes inner archives may still hold.
    uint64_t RoomLeft() const { return limits_.maxHeldBytes - std::min(heldBytes_, limits_.maxHeldBytes); }

private:
    template <typename Rows>
    void WalkRows(OpenArchive& archive, const Rows& rows);
    void Enter(OpenArchive& holder, const std::string& path, InnerBytes bytes);
    bool RepeatsAnAncestor(ArchiveBytes& bytes);

    const refhost::FilterLibrary& library_;
    const NestLimits& limits_;
    NestVisitor& visitor_;
    const NestHooks hooks_;
    std::shared_ptr<refhost::DecodeMeter> meter_;
    // The top-level archive, until it is taken among the ancestors.
    OpenArchive* top_ = nullptr;
    std::vector<std::string> container_;
    // The archives on the way down, the top-level one first.
    std::vector<ArchiveBytes> ancestors_;
    uint64_t heldBytes_ = 0;
    uint64_t entries_ = 0;
    bool entriesCapped_ = false;
};

}  // namespace cli
