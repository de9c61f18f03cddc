#include "refhost/sevenzip/libarchive_errors.h"

#include <archive.h>

#include <cerrno>
#include <cstring>

namespace refhost {

namespace {

// libarchive has no error number for a coder it does not decode: its 7z
// reader says so in words, one for a method it does not know, one for a
// known coder in a place it does not take one.
constexpr LibarchivePhrase kPhrases[] = {
    {"Unknown codec ID", ErrorKind::kUnsupported},
    {"Unexpected codec ID", ErrorKind::kUnsupported},
};

}  // namespace

std::span<const LibarchivePhrase> LibarchivePhrases() { return kPhrases; }

ErrorKind ClassifyLibarchiveFailure(struct archive* handle, LibarchiveStep step, const EntryFacts* entry) {
    if (archive_errno(handle) == ENOMEM) return ErrorKind::kNoMemory;
    // An encrypted entry; or a catalogue that is itself encrypted, when the
    // reader then knows the archive holds encrypted entries (a question
    // only a reader with its format bound can answer).
    const bool encrypted = step == LibarchiveStep::kEntry
                               ? entry != nullptr && entry->encrypted
                               : step == LibarchiveStep::kCatalogue && archive_read_has_encrypted_entries(handle) == 1;
    if (encrypted) return ErrorKind::kEncrypted;
    if (const char* text = archive_error_string(handle)) {
        for (const LibarchivePhrase& row : kPhrases) {
            if (std::strstr(text, row.phrase) != nullptr) return row.kind;
        }
    }
    return ErrorKind::kDamaged;
}

}  // namespace refhost
