/*
 * Reads an archive inside a parent stream through libarchive: one pass over the headers builds a
 * catalogue, and a separate forward-only cursor later delivers entry data. OpenArchiveStream
 * creates an ArchiveCore and has it locate and index the archive; OpenEntryStream checks the index
 * against that catalogue and, for extraction, moves the cursor to the entry. All entry streams of
 * an archive share the cursor, so each successful Position issues a new ticket and ReadData
 * refuses older ones. Listing streams answer from the catalogue alone.
 */
#include "refhost/sevenzip/archive_core.h"
#include "refhost/archive/entry_info.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "refhost/stream/streams.h"
#include "refhost/text/utf.h"

namespace refhost {

namespace {

constexpr size_t kReadBlock = 256 * 1024;

// libarchive converts names through the thread's locale; a UTF-8 one keeps
// every name, whatever locale the process runs in.
class Utf8Locale {
public:
    // Created once on first use and kept for the life of the process. The result is 0 when the
    // system has neither locale, and callers must allow for that.
    static locale_t Handle() {
        static const locale_t utf8 = [] {
            locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
            if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
            return loc;
        }();
        return utf8;
    }
    // uselocale changes the calling thread only and returns what was set before. Without a UTF-8
    // locale previous_ stays 0 and the destructor restores nothing.
    Utf8Locale() {
        if (Handle() != static_cast<locale_t>(0)) previous_ = uselocale(Handle());
    }
    ~Utf8Locale() {
        if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    locale_t previous_ = static_cast<locale_t>(0);
};

// Only the text is lowered, so the word must be given in lower case.
bool Contains(const std::string& text, const char* word) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(word) != std::string::npos;
}

EntryKind KindOf(struct archive_entry* entry) {
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: return EntryKind::kFile;
        case AE_IFDIR: return EntryKind::kDirectory;
        case AE_IFLNK: return EntryKind::kSymlink;
        // An entry with no recorded type counts as a plain file.
        default: return archive_entry_filetype(entry) == 0 ? EntryKind::kFile : EntryKind::kOther;
    }
}

}  // namespace

// One libarchive handle reading the parent from base_ on.
struct ArchiveCore::Reader {
    ArchiveCore* core = nullptr;
    struct archive* handle = nullptr;
    uint64_t position = 0;  // relative to base_
    // Lets ReaderFailure tell a failing parent stream from damaged archive data.
    bool ioFailed = false;
    std::unique_ptr<uint8_t[]> buffer;  // left unfilled: libarchive reads only what ReadCb stored
    uint32_t bufferSize = 0;

    // The handle is freed before the members are destroyed, so the buffer outlives whatever
    // libarchive still points into it.
    ~Reader() {
        if (handle != nullptr) archive_read_free(handle);
    }

    // Hands libarchive the next block, and 0 at the end of the data. An archive of 300000 bytes
    // comes as 262144 bytes and then at most 37856.
    static la_ssize_t ReadCb(struct archive* a, void* data, const void** block) {
        auto* self = static_cast<Reader*>(data);
        ArchiveCore* core = self->core;
        if (self->position >= core->size_) return 0;
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(self->bufferSize, core->size_ - self->position));
        uint32_t got = 0;
        const int32_t status = core->parent_.ReadAt(core->base_ + self->position, self->buffer.get(), want, &got);
        if (status != kOk) {
            self->ioFailed = true;
            archive_set_error(a, EIO, "read of the archive's stream failed (status %d)", status);
            return -1;
        }
        self->position += got;
        *block = self->buffer.get();
        return got;
    }

    // Any whence other than SEEK_CUR and SEEK_END counts from the archive's start. In a 1000-byte
    // archive, SEEK_END with -32 moves to 968. A target past the end is accepted, and ReadCb then
    // answers end of data.
    static la_int64_t SeekCb(struct archive*, void* data, la_int64_t offset, int whence) {
        auto* self = static_cast<Reader*>(data);
        int64_t base = 0;
        if (whence == SEEK_CUR) base = static_cast<int64_t>(self->position);
        if (whence == SEEK_END) base = static_cast<int64_t>(self->core->size_);
        const int64_t target = base + offset;
        if (target < 0) return ARCHIVE_FATAL;
        self->position = static_cast<uint64_t>(target);
        return target;
    }

    static la_int64_t SkipCb(struct archive*, void* data, la_int64_t request) {
        auto* self = static_cast<Reader*>(data);
        if (request <= 0) return 0;
        // A seek may have left the position past the end, where the unsigned subtraction would
        // wrap to a huge value.
        const uint64_t left = self->position < self->core->size_ ? self->core->size_ - self->position : 0;
        const auto skipped = std::min<uint64_t>(static_cast<uint64_t>(request), left);
        self->position += skipped;
        return static_cast<la_int64_t>(skipped);
    }
};

// A foreign parent has no context, so a private one is made and failures can be reported without a
// null check.
ArchiveCore::ArchiveCore(const ArchiveFormat& format, HostIO* parent, std::shared_ptr<StreamContext> context)
    : format_(format), parent_(parent), context_(context ? std::move(context) : std::make_shared<StreamContext>()) {}

// Defined here because destroying the cursor needs the complete Reader type.
ArchiveCore::~ArchiveCore() = default;

// Turns libarchive's last error into a reported message and one of this host's statuses. The kind
// is drawn largely from the wording of the error text, so the order of the tests matters:
// "Encrypted file is unsupported" counts as encrypted, not unsupported. A parent failure comes
// first because it explains any error that follows from it.
int32_t ArchiveCore::ReaderFailure(Reader& reader, const CatalogueEntry* entry, const std::string& what) {
    const char* text = archive_error_string(reader.handle);
    const std::string detail = text != nullptr ? text : "the data ends early or is malformed";
    ErrorKind kind = ErrorKind::kDamaged;
    if (reader.ioFailed) {
        kind = ErrorKind::kIo;
    } else if ((entry != nullptr && entry->facts.encrypted) || Contains(detail, "encrypt") ||
               Contains(detail, "passphrase")) {
        kind = ErrorKind::kEncrypted;
    } else if (Contains(detail, "unsupported") || Contains(detail, "not supported") || Contains(detail, "codec") ||
               Contains(detail, "unknown compression")) {
        kind = ErrorKind::kUnsupported;
    } else if (archive_errno(reader.handle) == ENOMEM) {
        kind = ErrorKind::kNoMemory;
    }
    std::string message = std::string(format_.name) + ": " + what;
    if (entry != nullptr) message += " '" + entry->pathUtf8 + "'";
    message += ": " + detail;
    context_->Report(kind, std::move(message));
    return StatusFor(kind);
}

// Hands out a reader only once it is open; on failure the local owner frees the handle. Position
// passes null flags, having no open record to fill.
int32_t ArchiveCore::StartReader(std::unique_ptr<Reader>* out, uint8_t* flags) {
    auto reader = std::make_unique<Reader>();
    reader->core = this;
    // No larger than the archive: a small one is read whole without a
    // quarter-megabyte block for each reader.
    reader->bufferSize = static_cast<uint32_t>(std::clamp<uint64_t>(size_, 1, kReadBlock));
    // The lower bound of 1 avoids an empty buffer when nothing follows base_.
    reader->buffer.reset(new uint8_t[reader->bufferSize]);
    reader->handle = archive_read_new();
    if (reader->handle == nullptr) return kErrNoMemory;
    format_.enable(reader->handle);
    // libarchive keeps this raw pointer. The Reader lives on the heap, so moving its unique_ptr to
    // the caller does not invalidate it.
    archive_read_set_callback_data(reader->handle, reader.get());
    archive_read_set_read_callback(reader->handle, &Reader::ReadCb);
    archive_read_set_seek_callback(reader->handle, &Reader::SeekCb);
    archive_read_set_skip_callback(reader->handle, &Reader::SkipCb);
    if (archive_read_open1(reader->handle) != ARCHIVE_OK) {
        const int32_t status = ReaderFailure(*reader, nullptr, "cannot open the archive");
        // A failed read of the parent says nothing about the archive, so it must not mark the
        // archive as bad.
        if (flags != nullptr) *flags |= status == kErrIo ? 0 : kFlagBadArchive;
        return status;
    }
    *out = std::move(reader);
    return kOk;
}

// The locale is held for the whole open because Index converts entry names under it.
int32_t ArchiveCore::Open(uint8_t* flags) {
    Utf8Locale locale;
    uint64_t parentSize = 0;
    if (parent_.Size(&parentSize) != kOk) {
        context_->Report(ErrorKind::kIo, std::string(format_.name) + ": cannot size the archive's stream");
        return kErrIo;
    }
    // Reader positions count from base_: with a base of 4096, position 100 is read at 4196 in the
    // parent.
    int32_t status = format_.locate(parent_, parentSize, &base_);
    if (status != kOk) {
        if (status == kErrNotArchive) {
            *flags |= kFlagNotArchive;
            context_->Report(ErrorKind::kNotArchive, std::string("not a ") + format_.name + " archive");
        } else {
            context_->Report(ErrorKind::kIo, std::string(format_.name) + ": cannot read the archive's stream");
        }
        return status;
    }
    size_ = parentSize - base_;

    // This reader serves the index only and is freed on return; extraction starts its own.
    std::unique_ptr<Reader> reader;
    if ((status = StartReader(&reader, flags)) != kOk) return status;
    return Index(*reader, flags);
}

// Entries are stored in header order, so an entry's index is also the number of headers before it,
// which Position relies on. The catalogue is published only when complete, and a failure partway
// leaves catalogue_ as it was.
int32_t ArchiveCore::Index(Reader& reader, uint8_t* flags) {
    const bool utf8Locale = Utf8Locale::Handle() != static_cast<locale_t>(0);
    auto catalogue = std::make_shared<Catalogue>();
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.handle, &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning still comes with a usable header; only worse results end the pass.
        if (r < ARCHIVE_WARN) {
            const int32_t status = ReaderFailure(reader, nullptr, "cannot read the catalogue");
            if (status != kErrIo) *flags |= kFlagBadArchive;
            return status;
        }
        CatalogueEntry item;
        // Under the UTF-8 locale libarchive's own name is already UTF-8;
        // asking for the UTF-8 form would convert it again, entry by entry.
        const char* name = utf8Locale ? nullptr : archive_entry_pathname_utf8(entry);
        if (name == nullptr) name = archive_entry_pathname(entry);
        // A missing name becomes an empty path. The loop below turns "docs/" into "docs" but keeps
        // a lone "/".
        item.pathUtf8 = name != nullptr ? name : "";
        // libarchive ends folder names with '/'; the archive's own names do not.
        while (item.pathUtf8.size() > 1 && item.pathUtf8.back() == '/') item.pathUtf8.pop_back();
        item.path = Utf8ToUtf16(item.pathUtf8);
        item.hasSize = archive_entry_size_is_set(entry) != 0;
        // A negative size would become enormous as an unsigned number, so it is raised to 0 first.
        item.size = item.hasSize ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;
        item.hasMtime = archive_entry_mtime_is_set(entry) != 0;
        item.mtime = item.hasMtime ? format_.entryTime(archive_entry_mtime(entry)) : 0;
        item.facts.kind = KindOf(entry);
        item.facts.encrypted = archive_entry_is_encrypted(entry) != 0;
        // Folders have a known size of 0, whatever the archive says.
        if (item.facts.kind == EntryKind::kDirectory) {
            item.size = 0;
            item.hasSize = true;
        }
        catalogue->entries.push_back(std::move(item));
    }
    catalogue_ = std::move(catalogue);
    return kOk;
}

// Moves the shared cursor to an entry, reusing it where possible since libarchive only goes
// forward. From entry 5, a request for 8 reads three more headers, a request for 3 starts again
// from the first, and a request for 5 starts again only if its data has been read from.
int32_t ArchiveCore::Position(uint32_t index, uint64_t* ticket) {
    Utf8Locale locale;
    const auto& entries = catalogue_->entries;
    if (index >= entries.size()) return kErrNoEntry;
    const auto target = static_cast<int64_t>(index);
    if (!cursor_ || cursorBroken_ || target < cursorIndex_ || (target == cursorIndex_ && cursorUsed_)) {
        cursor_.reset();
        // -1 stands for a reader that has not read its first header.
        cursorIndex_ = -1;
        cursorBroken_ = false;
        ++cursorStarts_;
        int32_t status = StartReader(&cursor_, nullptr);
        if (status != kOk) {
            cursor_.reset();
            return status;
        }
    }
    while (cursorIndex_ < target) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(cursor_->handle, &entry);
        // In range because cursorIndex_ is below target here, and target is a valid index.
        const CatalogueEntry& next = entries[static_cast<size_t>(cursorIndex_ + 1)];
        if (r == ARCHIVE_EOF) {
            // Makes the next Position start a fresh reader instead of going on with this one.
            cursorBroken_ = true;
            context_->Report(ErrorKind::kDamaged, std::string(format_.name) + ": the archive ended before '" +
                                                      next.pathUtf8 + "'");
            return kErrDamaged;
        }
        if (r < ARCHIVE_WARN) {
            cursorBroken_ = true;
            // The failure belongs to the entry whose data was being skipped.
            const CatalogueEntry* culprit = cursorIndex_ >= 0 ? &entries[static_cast<size_t>(cursorIndex_)] : &next;
            return ReaderFailure(*cursor_, culprit, "cannot reach");
        }
        ++cursorIndex_;
    }
    cursorUsed_ = false;
    *ticket = ++ticket_;
    return kOk;
}

int32_t ArchiveCore::ReadData(uint64_t ticket, uint32_t index, void* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    // The ticket alone is not enough: a Position that fails on the way issues no new one but
    // leaves the cursor missing or broken.
    if (ticket != ticket_ || !cursor_ || cursorBroken_) {
        context_->Report(ErrorKind::kOther, "entry stream superseded by a later extraction");
        return kErrStale;
    }
    Utf8Locale locale;
    // Set before the read, since even a failed read may consume data and the entry could then not
    // be served from its start.
    cursorUsed_ = true;
    const la_ssize_t n = archive_read_data(cursor_->handle, buffer, count);
    if (n > 0) {
        *got = static_cast<uint32_t>(n);
        return kOk;
    }
    // The end has its own status, so a read that answers kOk has delivered at least one byte.
    if (n == 0) return kEndOfData;
    cursorBroken_ = true;
    return ReaderFailure(*cursor_, &catalogue_->entries[index], "cannot read");
}

namespace {

// Shares ownership of the core, so the catalogue and cursor stay valid even if the archive stream
// is closed first.
class EntryStream final : public HostStream {
public:
    // The base class is initialised first, so the context is taken from core before core is moved
    // into core_.
    EntryStream(std::shared_ptr<ArchiveCore> core, uint32_t index, bool extracting, uint64_t ticket)
        : HostStream(core->context()), core_(std::move(core)), index_(index), extracting_(extracting),
          ticket_(ticket) {}

    int32_t Read(void* buffer, uint32_t count, uint32_t* got) override {
        if (!extracting_) return kErrBadRequest;  // a listing stream carries no data
        // Once the end is reached it is remembered, so later reads still answer end of data after
        // another extraction has taken the cursor.
        if (done_) return kEndOfData;
        const int32_t status = core_->ReadData(ticket_, index_, buffer, count, got);
        if (status == kEndOfData) done_ = true;
        return status;
    }

    int32_t GetInfo(uint32_t id, void* buffer) override { return AnswerEntryInfo(core_->catalogue()->entries[index_], id, buffer); }

private:
    std::shared_ptr<ArchiveCore> core_;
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
    auto core = std::make_shared<ArchiveCore>(format, parent, ContextOf(parent));
    uint8_t flags = 0;
    const int32_t status = core->Open(&flags);
    if (status != kOk) {
        // Added with OR so that flags already in the record survive.
        record->flags |= flags;
        return status;
    }
    // Done only on success, so after a failed open the context still describes the archive opened
    // before.
    core->context()->SetCatalogue(core->catalogue());
    *slot = HostStream::Release(std::make_unique<ArchiveStream>(std::move(core)));
    return kOk;
}

int32_t OpenEntryStream(const ArchiveFormat& format, HostIO** slot, void* params, uint32_t) {
    auto* record = static_cast<EntryOpenParams*>(params);
    *slot = nullptr;
    auto* archive = dynamic_cast<ArchiveStream*>(HostStream::From(record->archive));
    // Formats are compared by the address of their table row, so a 7z entry type opened on a
    // Cabinet archive is refused.
    if (archive == nullptr || &archive->core()->format() != &format) return kErrBadRequest;
    const std::shared_ptr<ArchiveCore>& core = archive->core();
    const uint32_t index = record->entryIndex;
    // Checked here as well as in Position, because a listing open never calls Position.
    if (index >= core->catalogue()->entries.size()) return kErrNoEntry;

    uint64_t ticket = 0;
    switch (record->mode) {
        case HOSTIO_ENTRY_MODE_LIST: break;
        case HOSTIO_ENTRY_MODE_EXTRACT: {
            // The cursor moves at open, not at the first read, so an earlier extraction stream
            // becomes stale at this point.
            const int32_t status = core->Position(index, &ticket);
            if (status != kOk) return status;
            break;
        }
        default: return kErrBadRequest;
    }
    *slot = HostStream::Release(
        std::make_unique<EntryStream>(core, index, record->mode == HOSTIO_ENTRY_MODE_EXTRACT, ticket));
    return kOk;
}

// Shows how often extraction had to start a reader; the indexing pass is not counted. Extracting
// entries 0, 1, 2 in order gives 1, while 2, 1, 0 gives 3.
uint32_t CursorStarts(HostIO* archive) {
    auto* stream = dynamic_cast<ArchiveStream*>(HostStream::From(archive));
    return stream != nullptr ? stream->core()->cursorStarts() : 0;
}

}  // namespace refhost
