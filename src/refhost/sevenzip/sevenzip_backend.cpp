#include "refhost/sevenzip/sevenzip_backend.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "refhost/backend/archive_streams.h"
#include "refhost/sevenzip/folder_layout.h"
#include "refhost/sevenzip/header_record.h"
#include "refhost/sevenzip/libarchive_errors.h"
#include "refhost/sevenzip/lzma2_entries.h"
#include "refhost/sevenzip/reader_seek.h"
#include "refhost/sevenzip/signature.h"
#include "refhost/sevenzip/stored_facts.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/streams.h"
#include "refhost/text/utf.h"

namespace refhost {

namespace {

constexpr size_t kReadBlock = 256 * 1024;

// libarchive converts names through the thread's locale; a UTF-8 one keeps
// every name, whatever locale the process runs in.
class Utf8Locale {
public:
    static locale_t Handle() {
        static const locale_t utf8 = [] {
            locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
            if (loc == static_cast<locale_t>(0))
                loc = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
            return loc;
        }();
        return utf8;
    }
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

EntryKind KindOf(struct archive_entry* entry) {
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: return EntryKind::kFile;
        case AE_IFDIR: return EntryKind::kDirectory;
        case AE_IFLNK: return EntryKind::kSymlink;
        default: return archive_entry_filetype(entry) == 0 ? EntryKind::kFile : EntryKind::kOther;
    }
}

// One libarchive handle reading the archive's bytes, from `base` within the
// parent to the parent's end.
struct Reader {
    ParentIO* parent = nullptr;
    uint64_t base = 0;
    uint64_t size = 0;
    struct archive* handle = nullptr;
    uint64_t position = 0;  // relative to base
    bool ioFailed = false;
    std::unique_ptr<uint8_t[]> buffer;  // left unfilled: libarchive reads only what ReadCb stored
    uint32_t bufferSize = 0;
    // The header this host reads, while it may still be unpacking: its
    // reads are admitted by it.
    HeaderRecord* header = nullptr;

    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        if (handle != nullptr) archive_read_free(handle);
    }

    static la_ssize_t ReadCb(struct archive* a, void* data, const void** block) {
        auto* self = static_cast<Reader*>(data);
        if (self->position >= self->size) return 0;
        auto want = static_cast<uint32_t>(std::min<uint64_t>(self->bufferSize, self->size - self->position));
        if (self->header != nullptr && !self->header->Admit(self->position, &want)) {
            archive_set_error(a, EINVAL, "the header is damaged");
            return -1;
        }
        uint32_t got = 0;
        const int32_t status = self->parent->ReadAt(self->base + self->position, self->buffer.get(), want, &got);
        if (status != kOk) {
            self->ioFailed = true;
            archive_set_error(a, EIO, "read of the archive's stream failed (status %d)", status);
            return -1;
        }
        self->position += got;
        *block = self->buffer.get();
        return got;
    }

    static la_int64_t SeekCb(struct archive*, void* data, la_int64_t offset, int whence) {
        auto* self = static_cast<Reader*>(data);
        uint64_t target = 0;
        if (!ReaderSeekTarget(whence, offset, self->position, self->size, &target)) return ARCHIVE_FATAL;
        self->position = target;
        return static_cast<la_int64_t>(target);
    }

    static la_int64_t SkipCb(struct archive*, void* data, la_int64_t request) {
        auto* self = static_cast<Reader*>(data);
        if (request <= 0) return 0;
        const uint64_t left = self->position < self->size ? self->size - self->position : 0;
        const auto skipped = std::min<uint64_t>(static_cast<uint64_t>(request), left);
        self->position += skipped;
        return static_cast<la_int64_t>(skipped);
    }
};

class SevenZipBackend final : public ArchiveBackend {
public:
    explicit SevenZipBackend(HostIO* parent) : parent_(parent), context_(ContextOf(parent)) {
        if (context_) unnamed_ = Utf8ToUtf16(UnnamedEntryName(context_->RootPath()));
    }

    int32_t Open(uint8_t* flags, Diagnostic* diagnostic) override;
    const std::shared_ptr<const Catalogue>& catalogue() const override { return catalogue_; }
    int32_t Claim(uint32_t index, uint64_t* ticket, Diagnostic* failure) override;
    int32_t Read(uint64_t ticket, void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure) override;
    void Release(uint64_t ticket) override;

    uint32_t cursorStarts() const { return cursorStarts_; }
    uint64_t segmentsStarted() const { return lzma2_ ? lzma2_->segmentsStarted() : 0; }

private:
    int32_t StartReader(std::unique_ptr<Reader>* reader, Diagnostic* failure);
    // The header's fault as the open's failure.
    int32_t HeaderDamaged(uint8_t* flags, Diagnostic* diagnostic) const;
    // Reads the catalogue as libarchive sees it, noting its doubts.
    int32_t Index(Reader& reader, Catalogue* catalogue, CatalogueDoubts* doubts, Diagnostic* failure);
    // Settles the doubts from the header's own record; false when it
    // could not be read or does not match.
    bool Settle(const CatalogueDoubts& doubts, Catalogue* catalogue);
    // Claims entry `index` for Lzma2Entries when it serves it; takes the
    // header's layout for it at the first claim of a file.
    bool ClaimedByLzma2(uint32_t index);
    // Fills `failure` from the reader's state, naming entry `entry` of the
    // catalogue unless it is negative; returns its status.
    int32_t ReaderFailure(Reader& reader, LibarchiveStep step, int64_t entry, const char* what,
                          Diagnostic* failure) const;
    DecodeMeter* Meter() const { return context_ ? context_->decodeMeter() : nullptr; }
    // Fails for a meter that is spent, naming the entry to be decoded.
    int32_t MeterSpent(size_t index, Diagnostic* failure) const;
    // Where each file's data lies, read from the header when first asked;
    // null when the header cannot be read here or lists other entries.
    const FolderLayout* Layout();
    // Whether a new reader reaches entry `target` with less decoding than
    // the cursor, which has decoded data and so decodes what it skips.
    bool RestartIsCheaper(int64_t target);
    // Reads the rest of the cursor's entry, counting it on the meter: what
    // libarchive would decode to skip it, but stopped when the meter is spent.
    int32_t ReadOut(DecodeMeter& meter, size_t target, Diagnostic* failure);

    ParentIO parent_;
    std::shared_ptr<StreamContext> context_;
    uint64_t base_ = 0;
    uint64_t size_ = 0;       // bytes from base_ to the parent's end
    std::u16string unnamed_;  // the name of an entry the archive does not name
    std::shared_ptr<const Catalogue> catalogue_;
    // Read once at the open; its files and layout kept for the first claim
    // of a file when Lzma2Entries may serve it.
    HeaderRecord header_;
    CatalogueDoubts doubts_;  // kept for the header's check at the first claim
    bool settled_ = false;

    std::unique_ptr<Reader> cursor_;
    int64_t cursorIndex_ = -1;                     // entry whose header the cursor read last
    struct archive_entry* cursorEntry_ = nullptr;  // its header, until the cursor moves
    bool cursorUsed_ = false;                      // some of that entry's data was read
    bool cursorBroken_ = false;
    // Data was read through the cursor: libarchive decodes whatever it
    // skips from then on, where a new reader skips whole folders unread.
    bool cursorDecoding_ = false;
    bool cursorAtEnd_ = false;  // the entry's data was read to its end
    uint64_t cursorRead_ = 0;   // bytes of the entry's data read
    std::unique_ptr<uint8_t[]> scratch_;
    std::unique_ptr<FolderLayout> layout_;
    bool layoutTried_ = false;
    // A link's entry stream reads its target's text, which libarchive takes
    // from the link's data as it reads the header.
    bool claimedLink_ = false;
    std::string linkText_;
    size_t linkRead_ = 0;
    uint64_t ticket_ = 0;
    uint32_t cursorStarts_ = 0;

    // Entries read without libarchive; created at the first claim of a file.
    std::unique_ptr<Lzma2Entries> lzma2_;
    bool lzma2Tried_ = false;
    bool claimedLzma2_ = false;
    uint32_t claimedIndex_ = 0;
};

int32_t SevenZipBackend::ReaderFailure(Reader& reader, LibarchiveStep step, int64_t entry, const char* what,
                                       Diagnostic* failure) const {
    const char* text = archive_error_string(reader.handle);
    const auto index = static_cast<size_t>(entry);
    const EntryFacts* facts = entry >= 0 ? &catalogue_->entries[index].facts : nullptr;
    const ErrorKind kind = reader.ioFailed ? ErrorKind::kIo : ClassifyLibarchiveFailure(reader.handle, step, facts);
    std::string message = std::string("7z: ") + what;
    if (entry >= 0) message += " '" + catalogue_->PathUtf8(index) + "'";
    message += ": ";
    message += text != nullptr ? text : "the data ends early or is malformed";
    *failure = {kind, std::move(message)};
    return StatusFor(kind);
}

int32_t SevenZipBackend::StartReader(std::unique_ptr<Reader>* out, Diagnostic* failure) {
    auto reader = std::make_unique<Reader>();
    reader->parent = &parent_;
    reader->base = base_;
    reader->size = size_;
    // No larger than the archive: a small one is read whole without a
    // quarter-megabyte block for each reader.
    reader->bufferSize = static_cast<uint32_t>(std::clamp<uint64_t>(size_, 1, kReadBlock));
    reader->buffer.reset(new uint8_t[reader->bufferSize]);
    reader->handle = archive_read_new();
    if (reader->handle == nullptr) {
        *failure = {ErrorKind::kNoMemory, "7z: no memory for libarchive's reader"};
        return kErrNoMemory;
    }
    archive_read_support_format_7zip(reader->handle);
    archive_read_set_callback_data(reader->handle, reader.get());
    archive_read_set_read_callback(reader->handle, &Reader::ReadCb);
    archive_read_set_seek_callback(reader->handle, &Reader::SeekCb);
    archive_read_set_skip_callback(reader->handle, &Reader::SkipCb);
    if (archive_read_open1(reader->handle) != ARCHIVE_OK)
        return ReaderFailure(*reader, LibarchiveStep::kOpen, -1, "cannot open the archive", failure);
    *out = std::move(reader);
    return kOk;
}

int32_t SevenZipBackend::Open(uint8_t* flags, Diagnostic* diagnostic) {
    Utf8Locale locale;
    uint64_t parentSize = 0;
    if (parent_.Size(&parentSize) != kOk) {
        *diagnostic = {ErrorKind::kIo, "7z: cannot size the archive's stream"};
        return kErrIo;
    }
    bool holds = false;
    int32_t status = LocateSevenZip(parent_, 0, parentSize, &base_, &holds);
    if (status == kErrNotArchive) {
        *flags |= kFlagNotArchive;
        *diagnostic = {ErrorKind::kNotArchive, "not a 7z archive"};
        return status;
    }
    if (status != kOk) {
        *diagnostic = {ErrorKind::kIo, "7z: cannot read the archive's stream"};
        return status;
    }
    size_ = parentSize - base_;
    if (!holds) {
        // libarchive takes a start header recording no header as an empty
        // archive before it checks the CRC: an archive 7zz never finished
        // would list as empty.
        *flags |= kFlagBadArchive;
        *diagnostic = {ErrorKind::kDamaged, size_ < kSevenZipStartHeaderSize
                                                ? "7z: the archive ends inside its start header"
                                                : "7z: the start header is damaged: its CRC does not match"};
        return kErrDamaged;
    }
    // libarchive reads the catalogue while a large header unpacks here.
    header_.Start(parent_, base_, size_);
    if (header_.finished() && !header_.fault().empty()) return HeaderDamaged(flags, diagnostic);

    auto catalogue = std::make_shared<Catalogue>();
    CatalogueDoubts doubts;
    {
        std::unique_ptr<Reader> reader;
        if ((status = StartReader(&reader, diagnostic)) == kOk) {
            reader->header = &header_;
            status = Index(*reader, catalogue.get(), &doubts, diagnostic);
        }
    }
    header_.Finish();
    if (!header_.fault().empty()) return HeaderDamaged(flags, diagnostic);
    if (status == kOk) {
        const bool settled = doubts.any() && Settle(doubts, catalogue.get());
        NameUnnamedEntries(unnamed_, doubts, settled, catalogue.get());
        // Only the first claim of a file needs the header again.
        if ((doubts.any() && !settled) || !Lzma2Entries::Worthwhile(*catalogue)) header_.Drop();
        catalogue_ = std::move(catalogue);
        doubts_ = std::move(doubts);
        settled_ = settled;
    } else {
        header_.Drop();
    }
    // A catalogue that cannot be read, unless its stream failed, is a bad
    // archive of the right type.
    if (status != kOk && status != kErrIo) *flags |= kFlagBadArchive;
    return status;
}

int32_t SevenZipBackend::HeaderDamaged(uint8_t* flags, Diagnostic* diagnostic) const {
    *flags |= kFlagBadArchive;
    *diagnostic = {ErrorKind::kDamaged, "7z: the header is damaged: " + header_.fault()};
    return kErrDamaged;
}

int32_t SevenZipBackend::Index(Reader& reader, Catalogue* catalogue, CatalogueDoubts* doubts, Diagnostic* failure) {
    const bool utf8Locale = Utf8Locale::Handle() != static_cast<locale_t>(0);
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.handle, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
            return ReaderFailure(reader, LibarchiveStep::kCatalogue, -1, "cannot read the catalogue", failure);
        // Past the filter's reach an entry is only counted.
        if (catalogue->total++ >= kFilterEntryReach) continue;
        CatalogueEntry item;
        item.facts.kind = KindOf(entry);
        item.facts.encrypted = archive_entry_is_encrypted(entry) != 0;
        // Under the UTF-8 locale libarchive's own name is already UTF-8;
        // asking for the UTF-8 form would convert it again, entry by entry.
        const char* name = utf8Locale ? nullptr : archive_entry_pathname_utf8(entry);
        if (name == nullptr) name = archive_entry_pathname(entry);
        TakeLibarchiveView(name, archive_entry_mode(entry), &item, catalogue, doubts);
        item.hasSize = archive_entry_size_is_set(entry) != 0;
        item.size = item.hasSize ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;
        // 7z stores times in UTC; they pass through as they are.
        item.hasMtime = archive_entry_mtime_is_set(entry) != 0;
        item.mtime = item.hasMtime ? archive_entry_mtime(entry) : 0;
        if (item.facts.kind == EntryKind::kDirectory) {
            item.size = 0;
            item.hasSize = true;
        }
        // A link's data is its target's text, which its entry stream reads.
        if (item.facts.kind == EntryKind::kSymlink) {
            const char* target = archive_entry_symlink(entry);
            item.size = target != nullptr ? std::strlen(target) : 0;
            item.hasSize = true;
        }
        catalogue->entries.push_back(item);
    }
    return kOk;
}

bool SevenZipBackend::Settle(const CatalogueDoubts& doubts, Catalogue* catalogue) {
    StoredFiles* stored = header_.files();
    return stored != nullptr && SettleFromHeader(*stored, doubts, catalogue);
}

bool SevenZipBackend::ClaimedByLzma2(uint32_t index) {
    const CatalogueEntry& entry = catalogue_->entries[index];
    if (entry.facts.kind != EntryKind::kFile) {
        if (lzma2_) lzma2_->Release();
        return false;
    }
    if (!lzma2Tried_) {
        lzma2Tried_ = true;
        // A header whose doubts did not settle lists other entries.
        StoredFiles* stored = header_.files();
        FolderLayout* layout = header_.layout();
        if ((!doubts_.any() || settled_) && stored != nullptr && layout != nullptr &&
            Lzma2Entries::Worthwhile(*catalogue_)) {
            auto entries = std::make_unique<Lzma2Entries>(parent_, base_, size_);
            if (entries->Load(*stored, std::move(*layout), *catalogue_, doubts_, unnamed_)) lzma2_ = std::move(entries);
        }
        // Only the names' doubts and the header's files were needed, and
        // only for that check.
        doubts_ = {};
        header_.Drop();
    }
    return lzma2_ && lzma2_->Claim(index, entry);
}

int32_t SevenZipBackend::Claim(uint32_t index, uint64_t* ticket, Diagnostic* failure) {
    Utf8Locale locale;
    const auto& entries = catalogue_->entries;
    if (index >= entries.size()) return kErrNoEntry;
    claimedLzma2_ = ClaimedByLzma2(index);
    if (claimedLzma2_) {
        claimedIndex_ = index;
        claimedLink_ = false;
        *ticket = ++ticket_;
        return kOk;
    }
    // Forward by skipping; from the start when the entry lies before the
    // cursor, or its data was read already.
    const auto target = static_cast<int64_t>(index);
    DecodeMeter* const meter = Meter();
    if (!cursor_ || cursorBroken_ || target < cursorIndex_ || (target == cursorIndex_ && cursorUsed_) ||
        RestartIsCheaper(target)) {
        cursor_.reset();
        cursorIndex_ = -1;
        cursorEntry_ = nullptr;
        cursorBroken_ = false;
        cursorDecoding_ = false;
        ++cursorStarts_;
        const int32_t status = StartReader(&cursor_, failure);
        if (status != kOk) {
            cursor_.reset();
            return status;
        }
        // A new reader decodes the entries before this one in its folder
        // at its first read.
        const FolderLayout* layout = meter != nullptr ? Layout() : nullptr;
        if (layout != nullptr && layout->files[index].hasStream) {
            if (!meter->Allows(layout->files[index].offset)) return MeterSpent(index, failure);
            meter->Add(layout->files[index].offset);
        }
    }
    while (cursorIndex_ < target) {
        if (meter != nullptr && cursorDecoding_ && cursorIndex_ >= 0 && !cursorAtEnd_) {
            const int32_t status = ReadOut(*meter, index, failure);
            if (status != kOk) return status;
        }
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(cursor_->handle, &entry);
        if (r == ARCHIVE_EOF) {
            cursorBroken_ = true;
            *failure = {ErrorKind::kDamaged, "7z: the archive ended before '" +
                                                 catalogue_->PathUtf8(static_cast<size_t>(cursorIndex_ + 1)) + "'"};
            return kErrDamaged;
        }
        if (r < ARCHIVE_WARN) {
            cursorBroken_ = true;
            // The failure belongs to the entry whose data was being skipped.
            const int64_t culprit = cursorIndex_ >= 0 ? cursorIndex_ : cursorIndex_ + 1;
            return ReaderFailure(*cursor_, LibarchiveStep::kEntry, culprit, "cannot reach", failure);
        }
        ++cursorIndex_;
        cursorEntry_ = entry;
        cursorAtEnd_ = false;
        cursorRead_ = 0;
    }
    cursorUsed_ = false;
    claimedLink_ = entries[index].facts.kind == EntryKind::kSymlink;
    if (claimedLink_) {
        const char* text = cursorEntry_ != nullptr ? archive_entry_symlink(cursorEntry_) : nullptr;
        linkText_ = text != nullptr ? text : "";
        linkRead_ = 0;
    }
    *ticket = ++ticket_;
    return kOk;
}

int32_t SevenZipBackend::MeterSpent(size_t index, Diagnostic* failure) const {
    *failure = {ErrorKind::kOther,
                "7z: '" + catalogue_->PathUtf8(index) + "' not decoded: the bytes decoded reached their limit"};
    return kErrGeneric;
}

const FolderLayout* SevenZipBackend::Layout() {
    if (layoutTried_) return layout_.get();
    layoutTried_ = true;
    try {
        // The doubts go after the first claim; the catalogue's names, settled
        // or not doubted, are then each the stored one.
        CatalogueDoubts undoubted;
        undoubted.names.assign(catalogue_->entries.size(), false);
        const CatalogueDoubts& doubts = doubts_.names.size() == catalogue_->entries.size() ? doubts_ : undoubted;
        auto layout = std::make_unique<FolderLayout>();
        std::vector<uint8_t> header;
        StoredFiles stored;
        StreamsInfo streams;
        if (ReadPlainHeader(parent_, base_, size_, &header) &&
            ReadStoredFiles(header, kFilterEntryReach, &stored, &streams) &&
            LayOutFiles(stored, std::move(streams), layout.get()) &&
            HeaderListsCatalogue(stored, doubts, *catalogue_, unnamed_) &&
            layout->files.size() >= catalogue_->entries.size())
            layout_ = std::move(layout);
    } catch (const std::bad_alloc&) {
    }
    return layout_.get();
}

bool SevenZipBackend::RestartIsCheaper(int64_t target) {
    if (!cursorDecoding_ || cursorIndex_ < 0 || target <= cursorIndex_) return false;
    const auto& entries = catalogue_->entries;
    const auto at = static_cast<size_t>(cursorIndex_);
    uint64_t skipped = cursorAtEnd_ ? 0 : entries[at].size - std::min(entries[at].size, cursorRead_);
    for (size_t k = at + 1; k < static_cast<size_t>(target); ++k) skipped += entries[k].size;
    if (skipped == 0) return false;
    const FolderLayout* layout = Layout();
    if (layout == nullptr) return false;
    // A new reader reads the header again and walks its entries to the
    // target: reckoned as bytes decoded, about what that takes meanwhile.
    constexpr uint64_t kRestart = 256 * 1024;
    constexpr uint64_t kRestartPerEntry = 64;
    const FileData& data = layout->files[static_cast<size_t>(target)];
    return (data.hasStream ? data.offset : 0) + kRestart + kRestartPerEntry * entries.size() < skipped;
}

int32_t SevenZipBackend::ReadOut(DecodeMeter& meter, size_t target, Diagnostic* failure) {
    constexpr uint32_t kScratch = 64 * 1024;
    if (!scratch_) scratch_.reset(new uint8_t[kScratch]);
    for (;;) {
        if (meter.Spent()) return MeterSpent(target, failure);
        const la_ssize_t n = archive_read_data(cursor_->handle, scratch_.get(), kScratch);
        if (n == 0) break;
        if (n < 0) {
            cursorBroken_ = true;
            return ReaderFailure(*cursor_, LibarchiveStep::kEntry, cursorIndex_, "cannot reach", failure);
        }
        cursorRead_ += static_cast<uint64_t>(n);
        meter.Add(static_cast<uint64_t>(n));
    }
    cursorAtEnd_ = true;
    return kOk;
}

void SevenZipBackend::Release(uint64_t ticket) {
    if (ticket == ticket_ && claimedLzma2_) lzma2_->Release();
}

int32_t SevenZipBackend::Read(uint64_t ticket, void* buffer, uint32_t count, uint32_t* got, Diagnostic* failure) {
    *got = 0;
    DecodeMeter* const meter = Meter();
    if (ticket == ticket_ && claimedLzma2_) {
        if (meter != nullptr && meter->Spent()) return MeterSpent(claimedIndex_, failure);
        const int32_t status = lzma2_->Read(buffer, count, got, failure);
        if (meter != nullptr) meter->Add(*got);
        if (status != kOk && status != kEndOfData)
            failure->message = "7z: cannot read '" + catalogue_->PathUtf8(claimedIndex_) + "': " + failure->message;
        return status;
    }
    if (ticket != ticket_ || !cursor_ || cursorBroken_) {
        *failure = {ErrorKind::kOther, "entry stream superseded by a later extraction"};
        return kErrStale;
    }
    if (claimedLink_) {
        const size_t n = std::min<size_t>(count, linkText_.size() - linkRead_);
        if (n == 0) return kEndOfData;
        std::memcpy(buffer, linkText_.data() + linkRead_, n);
        linkRead_ += n;
        *got = static_cast<uint32_t>(n);
        return kOk;
    }
    if (meter != nullptr && meter->Spent()) return MeterSpent(static_cast<size_t>(cursorIndex_), failure);
    Utf8Locale locale;
    cursorUsed_ = true;
    cursorDecoding_ = true;
    const la_ssize_t n = archive_read_data(cursor_->handle, buffer, count);
    if (n > 0) {
        *got = static_cast<uint32_t>(n);
        cursorRead_ += static_cast<uint64_t>(n);
        if (meter != nullptr) meter->Add(static_cast<uint64_t>(n));
        return kOk;
    }
    if (n == 0) {
        cursorAtEnd_ = true;
        return kEndOfData;
    }
    cursorBroken_ = true;
    return ReaderFailure(*cursor_, LibarchiveStep::kEntry, cursorIndex_, "cannot read", failure);
}

}  // namespace

std::unique_ptr<ArchiveBackend> CreateSevenZipBackend(HostIO* parent) {
    return std::make_unique<SevenZipBackend>(parent);
}

const char* SevenZipDecoderVersion() { return archive_version_details(); }

uint32_t CursorStarts(HostIO* archive) {
    auto* backend = dynamic_cast<SevenZipBackend*>(BackendOf(archive));
    return backend != nullptr ? backend->cursorStarts() : 0;
}

uint64_t Lzma2SegmentsStarted(HostIO* archive) {
    auto* backend = dynamic_cast<SevenZipBackend*>(BackendOf(archive));
    return backend != nullptr ? backend->segmentsStarted() : 0;
}

}  // namespace refhost
