// libarchive's 7z reader over an archive's stream: the callbacks through
// which it reads, seeks and skips the parent's bytes, the handle set up
// around them, and the locale its names are converted through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/text_locale.h"
#include "refhost/backend/catalogue.h"
#include "refhost/sevenzip/hidden_links.h"
#include "refhost/sevenzip/libarchive_errors.h"
#include "refhost/stream/parent_io.h"

struct archive;
struct archive_entry;

namespace refhost {

class HeaderRecord;

// libarchive converts names through the thread's locale; a UTF-8 one keeps
// every name, whatever locale the process runs in. Set while it lives.
using Utf8Locale = platform::Utf8Conversions;

// An entry's name, and a link entry's target, as UTF-8 whatever the locale;
// null when it has none.
const char* EntryNameUtf8(struct archive_entry* entry);
const char* EntryLinkTargetUtf8(struct archive_entry* entry);

// One libarchive handle reading the archive's bytes, from `base` within the
// parent to the parent's end.
struct LibarchiveReader {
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
    // When set, what the reader sees in place of the archive's start
    // header and header: the archive with its links hidden.
    std::shared_ptr<const HiddenLinks> hidden;

    LibarchiveReader() = default;
    LibarchiveReader(const LibarchiveReader&) = delete;
    LibarchiveReader& operator=(const LibarchiveReader&) = delete;
    ~LibarchiveReader();
};

// Fills `failure` from the reader's state during `step`: `message` (what
// failed, with the entry's name where there is one), then libarchive's
// words; `facts` is the entry's in step kEntry. Returns its status.
int32_t LibarchiveFailure(const LibarchiveReader& reader, LibarchiveStep step, const EntryFacts* facts,
                          std::string message, Diagnostic* failure);

// Opens a reader of the 7z archive at `base` in `parent`, `size` bytes to
// the parent's end, or of that archive with `hidden`'s links hidden;
// `parent` outlives it.
int32_t StartLibarchiveReader(ParentIO* parent, uint64_t base, uint64_t size, std::unique_ptr<LibarchiveReader>* out,
                              Diagnostic* failure, std::shared_ptr<const HiddenLinks> hidden = nullptr);

}  // namespace refhost
