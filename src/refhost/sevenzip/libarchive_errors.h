// Why libarchive failed, as a kind: from its error number, the entry's and
// the reader's encryption flags, and, where libarchive says it only in
// words, from the phrases of one table.
#pragma once

#include <span>

#include "refhost/backend/catalogue.h"
#include "refhost/stream/status.h"

struct archive;

namespace refhost {

// A phrase libarchive's 7z reader puts in its error text, and the kind it
// means. Pinned by a test against the installed library, so that a reworded
// message shows as a failing test rather than as "damaged".
struct LibarchivePhrase {
    const char* phrase;
    ErrorKind kind;
};

std::span<const LibarchivePhrase> LibarchivePhrases();

// What the reader was doing when it failed.
enum class LibarchiveStep {
    kOpen,       // archive_read_open: no format is bound yet
    kCatalogue,  // reading the headers
    kEntry,      // reaching or reading an entry's data
};

// The kind of the failure libarchive reports on `handle` during `step`;
// `entry` is the entry's facts in step kEntry. A failure nothing else
// explains is damage.
ErrorKind ClassifyLibarchiveFailure(struct archive* handle, LibarchiveStep step, const EntryFacts* entry);

}  // namespace refhost
