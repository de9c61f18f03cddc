#include "refhost/sevenzip/libarchive_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>

#include "refhost/sevenzip/header_record.h"
#include "refhost/sevenzip/reader_seek.h"
#include "refhost/stream/streams.h"

namespace refhost {

namespace {

constexpr size_t kReadBlock = 256 * 1024;

// The bytes at the reader's position that `hidden` gives in place of the
// archive's, as ReadCb returns them; 0 for the archive's own.
la_ssize_t ReadHidden(LibarchiveReader* self, const HiddenLinks& hidden, const void** block) {
    const uint8_t* from = nullptr;
    uint64_t left = 0;
    if (self->position < hidden.start.size()) {
        from = hidden.start.data() + self->position;
        left = hidden.start.size() - self->position;
    } else if (self->position >= hidden.headerAt) {
        const uint64_t at = self->position - hidden.headerAt;
        from = hidden.header.data() + at;
        left = hidden.header.size() - at;
    } else {
        return 0;
    }
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(self->bufferSize, left));
    self->position += n;
    *block = from;
    return n;
}

la_ssize_t ReadCb(struct archive* a, void* data, const void** block) {
    auto* self = static_cast<LibarchiveReader*>(data);
    if (self->position >= self->size) return 0;
    auto want = static_cast<uint32_t>(std::min<uint64_t>(self->bufferSize, self->size - self->position));
    if (self->hidden) {
        if (const la_ssize_t n = ReadHidden(self, *self->hidden, block)) return n;
        want = static_cast<uint32_t>(std::min<uint64_t>(want, self->hidden->headerAt - self->position));
    }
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

la_int64_t SeekCb(struct archive*, void* data, la_int64_t offset, int whence) {
    auto* self = static_cast<LibarchiveReader*>(data);
    uint64_t target = 0;
    if (!ReaderSeekTarget(whence, offset, self->position, self->size, &target)) return ARCHIVE_FATAL;
    self->position = target;
    return static_cast<la_int64_t>(target);
}

la_int64_t SkipCb(struct archive*, void* data, la_int64_t request) {
    auto* self = static_cast<LibarchiveReader*>(data);
    if (request <= 0) return 0;
    const uint64_t left = self->position < self->size ? self->size - self->position : 0;
    const auto skipped = std::min<uint64_t>(static_cast<uint64_t>(request), left);
    self->position += skipped;
    return static_cast<la_int64_t>(skipped);
}

}  // namespace

namespace {

// Under the UTF-8 locale libarchive's own (multibyte) text already is
// UTF-8, and asking for the UTF-8 form would convert it again, entry by
// entry. Elsewhere (Windows, where the multibyte form is in the code page
// and libarchive keeps the names wide) the UTF-8 form, else the multibyte
// one.
const char* Utf8Form(archive_entry* entry, const char* (*multibyte)(archive_entry*),
                     const char* (*utf8)(archive_entry*)) {
    if (platform::Utf8ConversionsAvailable()) return multibyte(entry);
    if (const char* text = utf8(entry)) return text;
    return multibyte(entry);
}

}  // namespace

const char* EntryNameUtf8(archive_entry* entry) {
    return Utf8Form(entry, archive_entry_pathname, archive_entry_pathname_utf8);
}

// A 7z link's target is the entry's data, which libarchive reads and keeps
// as its bytes in the multibyte form: the UTF-8 that 7-Zip writes, on every
// system. Its UTF-8 form would take those bytes for the code page's on
// Windows and encode them again.
const char* EntryLinkTargetUtf8(archive_entry* entry) { return archive_entry_symlink(entry); }

LibarchiveReader::~LibarchiveReader() {
    if (handle != nullptr) archive_read_free(handle);
}

int32_t LibarchiveFailure(const LibarchiveReader& reader, LibarchiveStep step, const EntryFacts* facts,
                          std::string message, Diagnostic* failure) {
    const char* text = archive_error_string(reader.handle);
    const ErrorKind kind = reader.ioFailed ? ErrorKind::kIo : ClassifyLibarchiveFailure(reader.handle, step, facts);
    message += ": ";
    message += text != nullptr ? text : "the data ends early or is malformed";
    *failure = {kind, std::move(message)};
    return StatusFor(kind);
}

int32_t StartLibarchiveReader(ParentIO* parent, uint64_t base, uint64_t size, std::unique_ptr<LibarchiveReader>* out,
                              Diagnostic* failure, std::shared_ptr<const HiddenLinks> hidden) {
    auto reader = std::make_unique<LibarchiveReader>();
    reader->parent = parent;
    reader->base = base;
    reader->size = hidden ? hidden->size() : size;
    reader->hidden = std::move(hidden);
    // No larger than the archive: a small one is read whole without a
    // quarter-megabyte block for each reader.
    reader->bufferSize = static_cast<uint32_t>(std::clamp<uint64_t>(size, 1, kReadBlock));
    reader->buffer.reset(new uint8_t[reader->bufferSize]);
    reader->handle = archive_read_new();
    if (reader->handle == nullptr) {
        *failure = {ErrorKind::kNoMemory, "7z: no memory for libarchive's reader"};
        return kErrNoMemory;
    }
    archive_read_support_format_7zip(reader->handle);
    archive_read_set_callback_data(reader->handle, reader.get());
    archive_read_set_read_callback(reader->handle, &ReadCb);
    archive_read_set_seek_callback(reader->handle, &SeekCb);
    archive_read_set_skip_callback(reader->handle, &SkipCb);
    if (archive_read_open1(reader->handle) != ARCHIVE_OK)
        return LibarchiveFailure(*reader, LibarchiveStep::kOpen, nullptr, "7z: cannot open the archive", failure);
    *out = std::move(reader);
    return kOk;
}

}  // namespace refhost
