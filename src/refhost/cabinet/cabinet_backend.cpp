// Types 41 and 42: the Microsoft Cabinet archive and its entries, read by
// libmspack's cabinet decompressor through an I/O table over the parent
// stream. The catalogue of the cabinet, or of the whole set it belongs to,
// is read once at open; an extraction stream gets its bytes from the
// decoder thread as libmspack decodes them.
#include "refhost/cabinet/cabinet_backend.h"

#include "refhost/cabinet/cabinet_decoder.h"
#include "refhost/cabinet/cabinet_set.h"
#include "refhost/stream/host_stream.h"
#include "refhost/stream/stream_registry.h"

namespace refhost {

namespace {

// Shared by the archive stream and its entry streams; the decoder goes
// first, its thread with it.
struct CabinetArchive {
    explicit CabinetArchive(HostIO* parent) : set(parent), decoder(set) {}
    CabinetSet set;
    CabinetDecoder decoder;
};

class CabinetArchiveStream final : public HostStream {
public:
    CabinetArchiveStream(std::shared_ptr<CabinetArchive> archive, std::shared_ptr<StreamContext> context)
        : HostStream(std::move(context)), archive_(std::move(archive)) {}
    const std::shared_ptr<CabinetArchive>& archive() const { return archive_; }

private:
    std::shared_ptr<CabinetArchive> archive_;
};

class CabinetEntryStream final : public HostStream {
public:
    CabinetEntryStream(std::shared_ptr<CabinetArchive> archive, std::shared_ptr<StreamContext> context,
                       uint32_t index, bool extracting)
        : HostStream(std::move(context)), archive_(std::move(archive)), index_(index), extracting_(extracting),
          ticket_(extracting ? archive_->decoder.Claim(index) : 0) {}
    ~CabinetEntryStream() override {
        if (extracting_) archive_->decoder.Release(ticket_);
    }

    int32_t Read(void* buffer, uint32_t count, uint32_t* got) override {
        if (!extracting_) return kErrBadRequest;  // a listing stream carries no data
        if (done_) return kEndOfData;
        Diagnostic failure;
        const int32_t status = archive_->decoder.Read(ticket_, buffer, count, got, &failure);
        if (status == kEndOfData) done_ = true;
        if (status == kOk || status == kEndOfData) return status;
        return Fail(status, failure.kind, std::move(failure.message));
    }

    int32_t GetInfo(uint32_t id, void* buffer) override { return AnswerEntryInfo(archive_->set.catalogue()->entries[index_], id, buffer); }

private:
    std::shared_ptr<CabinetArchive> archive_;
    uint32_t index_;
    bool extracting_;
    uint64_t ticket_;
    bool done_ = false;
};

// What an open that loaded only part of a set says: which members are
// missing or unusable, and why.
std::string GapNote(const std::vector<CabinetGap>& gaps) {
    std::string note = "Cabinet set incomplete: ";
    for (size_t i = 0; i < gaps.size(); ++i) {
        const CabinetGap& gap = gaps[i];
        if (i > 0) note += "; ";
        note += "member '" + gap.name + "' (" + (gap.before ? "before" : "after") + " '" + gap.namedBy + "') " +
                (gap.damaged ? "cannot be used: " : "is missing: ") + gap.why;
    }
    return note + "; the entries stored in it cannot be read";
}

int32_t OpenArchive(HostIO** slot, void* params, uint32_t) {
    auto* record = static_cast<ArchiveOpenParams*>(params);
    HostIO* parent = *slot;
    // Whatever happens, the slot no longer names the parent: a failed open
    // leaves nothing for the caller to close.
    *slot = nullptr;
    if (parent == nullptr) return kErrBadRequest;
    std::shared_ptr<StreamContext> context = ContextOf(parent);
    if (!context) context = std::make_shared<StreamContext>();
    auto archive = std::make_shared<CabinetArchive>(parent);
    uint8_t flags = 0;
    Diagnostic failure;
    const int32_t status = archive->set.Open(&flags, &failure);
    if (status != kOk) {
        record->flags |= flags;
        context->Report(failure.kind, std::move(failure.message));
        return status;
    }
    context->SetCatalogue(archive->set.catalogue());
    // The open succeeds with the members it could load; the note stays as
    // the context's last word until something else is reported.
    if (!archive->set.gaps().empty()) context->Report(ErrorKind::kDamaged, GapNote(archive->set.gaps()));
    *slot = HostStream::Release(std::make_unique<CabinetArchiveStream>(std::move(archive), std::move(context)));
    return kOk;
}

int32_t OpenEntry(HostIO** slot, void* params, uint32_t) {
    auto* record = static_cast<EntryOpenParams*>(params);
    *slot = nullptr;
    auto* archive = dynamic_cast<CabinetArchiveStream*>(HostStream::From(record->archive));
    if (archive == nullptr) return kErrBadRequest;
    const uint32_t index = record->entryIndex;
    if (index >= archive->archive()->set.catalogue()->entries.size()) return kErrNoEntry;
    bool extracting = false;
    switch (record->mode) {
        case HOSTIO_ENTRY_MODE_LIST: break;
        case HOSTIO_ENTRY_MODE_EXTRACT: extracting = true; break;
        default: return kErrBadRequest;
    }
    *slot = HostStream::Release(
        std::make_unique<CabinetEntryStream>(archive->archive(), archive->context(), index, extracting));
    return kOk;
}

}  // namespace

uint64_t CabinetDecodedBytes(HostIO* archive) {
    auto* stream = dynamic_cast<CabinetArchiveStream*>(HostStream::From(archive));
    return stream != nullptr ? stream->archive()->set.decodedBytesRead() : 0;
}

bool CabinetDecoderIdle(HostIO* archive) {
    auto* stream = dynamic_cast<CabinetArchiveStream*>(HostStream::From(archive));
    return stream == nullptr || stream->archive()->decoder.idle();
}

uint64_t CabinetLibraryBytes() { return MspackIo::liveBytes(); }

void RegisterCabinetStreams(StreamRegistry& registry) {
    registry.Add({HOSTIO_TYPE_CAB_ARCHIVE, "Cabinet archive (libmspack)", &OpenArchive});
    registry.Add({HOSTIO_TYPE_CAB_ENTRY, "Cabinet entry (libmspack)", &OpenEntry});
}

}  // namespace refhost
