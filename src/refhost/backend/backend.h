// One decoding library behind the archive and entry streams: the catalogue
// read once at open, then the bytes of one claimed entry at a time. Each
// format implements it in a folder of its own (sevenzip/, cabinet/); the
// streams the filter sees are written once over it (archive_streams.h).
#pragma once

#include <cstdint>
#include <memory>

#include "arcfilter/host_io.h"
#include "refhost/backend/catalogue.h"
#include "refhost/stream/status.h"

namespace refhost {

class ArchiveBackend {
public:
    virtual ~ArchiveBackend() = default;

    // Reads the catalogue over the parent stream. On failure returns the
    // status, sets the flags bits that say why (kFlagNotArchive,
    // kFlagBadArchive) and fills `diagnostic`. On success `diagnostic` may
    // still carry a note for the user (a set member missing).
    virtual int32_t Open(uint8_t* flags, Diagnostic* diagnostic) = 0;

    // Valid once Open succeeded.
    virtual const std::shared_ptr<const Catalogue>& catalogue() const = 0;

    // Makes entry `index` (within the catalogue) the one Read serves; any
    // earlier claim becomes stale. Sets the claim's ticket.
    virtual int32_t Claim(uint32_t index, uint64_t* ticket, Diagnostic* failure) = 0;

    // The claimed entry's next bytes: kOk with at least one byte, kEndOfData
    // at its end, kErrStale once a later claim superseded `ticket`, or a
    // failure's status with `failure` saying why.
    virtual int32_t Read(uint64_t ticket, void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure) = 0;

    // The reader of `ticket` is gone; its decoding may stop.
    virtual void Release(uint64_t ticket) = 0;
};

// Makes a backend reading the archive in `parent`, which outlives it.
using BackendFactory = std::unique_ptr<ArchiveBackend> (*)(HostIO* parent);

}  // namespace refhost
