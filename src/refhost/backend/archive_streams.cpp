/*
 * Turns opens of an archive or entry type into streams over a format's backend. An archive open
 * takes the parent out of the slot, has the backend read the catalogue, attaches that to the
 * parent's context (or a new one) and puts the archive stream in the slot. An entry open finds
 * that stream through its record, checks the index and, for extraction, claims the entry. The
 * claim's ticket then goes with each read that reaches the backend, and with the release when the
 * entry stream is destroyed.
 */
#include "refhost/backend/archive_streams.h"

#include <memory>
#include <utility>

#include "refhost/backend/entry_info.h"
#include "refhost/stream/host_stream.h"
#include "refhost/stream/streams.h"

namespace refhost {

namespace {

// Parent of its entry streams; they share its backend, which goes when the
// last of them closes.
class ArchiveStream final : public HostStream {
public:
    ArchiveStream(const ArchiveFormat& format, std::shared_ptr<ArchiveBackend> backend,
                  std::shared_ptr<StreamContext> context)
        : HostStream(std::move(context)), format_(format), backend_(std::move(backend)) {}

    const ArchiveFormat& format() const { return format_; }
    const std::shared_ptr<ArchiveBackend>& backend() const { return backend_; }

private:
    // Held by reference, so the format must outlive the stream; its address also serves as its
    // identity when an entry is opened.
    const ArchiveFormat& format_;
    std::shared_ptr<ArchiveBackend> backend_;
};

// A listing stream answers the info queries only; an extraction stream also
// reads the entry's bytes, as long as its claim is the backend's latest.
class EntryStream final : public HostStream {
public:
    EntryStream(std::shared_ptr<ArchiveBackend> backend, std::shared_ptr<StreamContext> context, uint32_t index,
                bool extracting, uint64_t ticket)
        : HostStream(std::move(context)),
          backend_(std::move(backend)),
          index_(index),
          extracting_(extracting),
          ticket_(ticket) {}
    ~EntryStream() override {
        // Only an extraction stream holds a claim; a listing stream's ticket stays 0 and never
        // reaches the backend.
        if (extracting_) backend_->Release(ticket_);
    }

    int32_t Read(void* buffer, uint32_t count, uint32_t* got) override {
        if (!extracting_) return kErrBadRequest;  // a listing stream carries no data
        // The end is remembered, so a read after it gets the same answer even when a later claim
        // has made the ticket stale.
        if (done_) return kEndOfData;
        Diagnostic failure;
        const int32_t status = backend_->Read(ticket_, buffer, count, got, &failure);
        if (status == kEndOfData) done_ = true;
        // Any other status, kErrStale included, goes through Fail with the backend's reason.
        if (status == kOk || status == kEndOfData) return status;
        return Fail(status, failure.kind, std::move(failure.message));
    }

    int32_t GetInfo(uint32_t id, void* buffer) override {
        return AnswerEntryInfo(*backend_->catalogue(), index_, id, buffer);
    }

private:
    std::shared_ptr<ArchiveBackend> backend_;
    uint32_t index_;
    bool extracting_;
    uint64_t ticket_;
    bool done_ = false;
};

}  // namespace

int32_t OpenArchiveStream(const ArchiveFormat& format, HostIO** slot, void* params, uint32_t) {
    auto* record = static_cast<ArchiveOpenParams*>(params);
    HostIO* parent = *slot;
    // Whatever happens, the slot no longer names the parent: a failed open
    // leaves nothing for the caller to close.
    *slot = nullptr;
    if (parent == nullptr) return kErrBadRequest;
    std::shared_ptr<StreamContext> context = ContextOf(parent);
    if (!context) context = std::make_shared<StreamContext>();

    std::shared_ptr<ArchiveBackend> backend = format.create(parent);
    uint8_t flags = 0;
    Diagnostic diagnostic;
    const int32_t status = backend->Open(&flags, &diagnostic);
    if (status != kOk) {
        // Or-ed in, so that bits already set in the record stay; a successful open leaves the
        // record as it was.
        record->flags |= flags;
        context->Report(std::move(diagnostic));
        return status;
    }
    // Only now, because the catalogue is valid only once Open has succeeded.
    context->Attach(backend->catalogue());
    // An open that succeeds with part of the archive reports its note: the
    // caller's warning.
    if (diagnostic.kind != ErrorKind::kNone) context->Report(std::move(diagnostic));
    *slot = HostStream::Release(std::make_unique<ArchiveStream>(format, std::move(backend), std::move(context)));
    return kOk;
}

int32_t OpenEntryStream(const ArchiveFormat& format, HostIO** slot, void* params, uint32_t) {
    auto* record = static_cast<EntryOpenParams*>(params);
    *slot = nullptr;
    auto* archive = dynamic_cast<ArchiveStream*>(HostStream::From(record->archive));
    if (archive == nullptr || &archive->format() != &format) return kErrBadRequest;
    const std::shared_ptr<ArchiveBackend>& backend = archive->backend();
    const uint32_t index = record->entryIndex;
    // With 3 entries, 0 to 2 pass and 3 is refused. AnswerEntryInfo indexes the catalogue without
    // a check of its own and relies on this one.
    if (index >= backend->catalogue()->entries.size()) return kErrNoEntry;

    uint64_t ticket = 0;
    switch (record->mode) {
        case HOSTIO_ENTRY_MODE_LIST: break;
        case HOSTIO_ENTRY_MODE_EXTRACT: {
            Diagnostic failure;
            // Makes any earlier extraction stream of this archive stale. Listing claims nothing,
            // so entries can be listed while one is being extracted.
            const int32_t status = backend->Claim(index, &ticket, &failure);
            if (status != kOk) {
                archive->context()->Report(std::move(failure));
                return status;
            }
            break;
        }
        default: return kErrBadRequest;
    }
    *slot = HostStream::Release(std::make_unique<EntryStream>(backend, archive->context(), index,
                                                              record->mode == HOSTIO_ENTRY_MODE_EXTRACT, ticket));
    return kOk;
}

ArchiveBackend* BackendOf(HostIO* archive) {
    auto* stream = dynamic_cast<ArchiveStream*>(HostStream::From(archive));
    return stream != nullptr ? stream->backend().get() : nullptr;
}

}  // namespace refhost
