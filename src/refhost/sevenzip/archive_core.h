// The archive and entry streams shared by every archive type: a catalogue
// read once at open over the parent HostIO through libarchive, and one
// forward libarchive cursor for entry data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "refhost/archive/catalogue.h"
#include "refhost/stream/host_stream.h"
#include "refhost/stream/parent_io.h"

struct archive;

namespace refhost {

// What sets one archive type apart: its libarchive reader, where its data
// begins within the parent, and how it reports times.
struct ArchiveFormat {
    const char* name;
    int (*enable)(struct archive*);
    // Finds the archive's first byte in the parent: kErrNotArchive when the
    // data is not of this type.
    int32_t (*locate)(ParentIO& parent, uint64_t size, uint64_t* base);
    // Turns libarchive's time into the seconds the entry stream reports.
    int64_t (*entryTime)(int64_t seconds);
};

class ArchiveCore {
public:
    ArchiveCore(const ArchiveFormat& format, HostIO* parent, std::shared_ptr<StreamContext> context);
    ~ArchiveCore();
    ArchiveCore(const ArchiveCore&) = delete;
    ArchiveCore& operator=(const ArchiveCore&) = delete;

    // Locates and indexes the archive. On failure sets the flags bits that
    // say why and returns the status.
    int32_t Open(uint8_t* flags);

    const ArchiveFormat& format() const { return format_; }
    const std::shared_ptr<Catalogue>& catalogue() const { return catalogue_; }
    const std::shared_ptr<StreamContext>& context() const { return context_; }

    // Puts the cursor on entry `index`, ready for its data: forward by
    // skipping, or from the start when the entry lies before the cursor.
    // `ticket` names this positioning; a later one makes it stale.
    int32_t Position(uint32_t index, uint64_t* ticket);
    int32_t ReadData(uint64_t ticket, uint32_t index, void* buffer, uint32_t count, uint32_t* got);

    // How often the cursor was started from the archive's first byte.
    uint32_t cursorStarts() const { return cursorStarts_; }

private:
    struct Reader;

    int32_t StartReader(std::unique_ptr<Reader>* reader, uint8_t* flags);
    int32_t Index(Reader& reader, uint8_t* flags);
    int32_t ReaderFailure(Reader& reader, const CatalogueEntry* entry, const std::string& what);

    const ArchiveFormat& format_;
    ParentIO parent_;
    std::shared_ptr<StreamContext> context_;
    uint64_t base_ = 0;
    uint64_t size_ = 0;  // bytes from base_ to the parent's end
    std::shared_ptr<Catalogue> catalogue_;

    std::unique_ptr<Reader> cursor_;
    int64_t cursorIndex_ = -1;  // entry whose header the cursor read last
    bool cursorUsed_ = false;   // some of that entry's data was read
    bool cursorBroken_ = false;
    uint64_t ticket_ = 0;
    uint32_t cursorStarts_ = 0;
};

// The archive stream (types 41, 43): parent of its entry streams.
class ArchiveStream final : public HostStream {
public:
    explicit ArchiveStream(std::shared_ptr<ArchiveCore> core)
        : HostStream(core->context()), core_(std::move(core)) {}
    const std::shared_ptr<ArchiveCore>& core() const { return core_; }

private:
    std::shared_ptr<ArchiveCore> core_;
};

// Serves an archive-type IOOpen for `format`.
int32_t OpenArchiveStream(const ArchiveFormat& format, HostIO** slot, void* params, uint32_t mode);
// Serves an entry-type IOOpen under an archive stream of `format`.
int32_t OpenEntryStream(const ArchiveFormat& format, HostIO** slot, void* params, uint32_t mode);

}  // namespace refhost
