// The archive stream (an archive format's archive type) and its entry
// streams (its entry type), written once over the backend interface.
#pragma once

#include <cstdint>

#include "arcfilter/host_io.h"
#include "refhost/backend/archive_format.h"

namespace refhost {

// Serves an IOOpen of `format`'s archive type: the slot holds the parent.
int32_t OpenArchiveStream(const ArchiveFormat& format, HostIO** slot, void* params, uint32_t mode);
// Serves an IOOpen of `format`'s entry type under one of its archive streams.
int32_t OpenEntryStream(const ArchiveFormat& format, HostIO** slot, void* params, uint32_t mode);

// The backend behind an archive stream of this host, or null for any other
// stream; a backend's own test queries start here.
ArchiveBackend* BackendOf(HostIO* archive);

}  // namespace refhost
