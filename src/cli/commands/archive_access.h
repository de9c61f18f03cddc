// Opening one archive file through the filter: the file stream (or the
// volume stream of a split set), the file ID from its signature (or the
// caller's), the instance, VwStreamOpen, and the listing of its rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/exit_codes.h"
#include "refhost/backend/entry_facts_lookup.h"
#include "refhost/driver/filter_session.h"
#include "refhost/formats/file_identity.h"
#include "refhost/formats/format_table.h"
#include "refhost/stream/streams.h"

namespace cli {

struct OpenArchive {
    std::string path;
    // For a path named as a first volume (NAME.001), the volumes found, in
    // order; empty otherwise.
    std::vector<std::string> volumes;
    refhost::StreamPtr file;
    // The stream the filter is given, when it is not `file` itself (a test
    // wraps it to watch or fail the filter's calls); `file` stays the host's.
    HostIO* filterView = nullptr;
    std::shared_ptr<refhost::StreamContext> context;
    std::unique_ptr<refhost::FilterSession> session;
    // The facts of its entries, once it is open.
    refhost::EntryFactsLookup entries;
    uint16_t fileId = 0;
    // The host's row of `fileId`, once opened; null for a file ID of no row.
    const refhost::ArchiveFormat* format = nullptr;
};

// Opens the stream over what `path` names into `archive` (its path, file
// and volumes): the file or, for the first volume of a split set (NAME.001
// with NAME.002 beside it), the volumes NAME.001, NAME.002, ... read as
// one, up to the first number missing.
Failure OpenFile(const std::string& path, OpenArchive* archive);

// The first volume of the split set `path` is a later volume of (NAME.001
// for NAME.002, NAME.003, ... when it exists beside it), or none.
std::optional<std::string> FirstVolumeOf(const std::string& path);

// For an archive read from inside another, where no volume lies beside it:
// when it is named as the first volume of a split set (NAME.001) and holds
// less than the 7z start header says the set has, the failure that says so.
Failure CheckLoneFirstVolume(const OpenArchive& archive);

// Opens `path`; on failure says why in words a person acts on.
Failure Open(const refhost::FilterLibrary& library, const std::string& path, std::optional<uint16_t> fileId,
             OpenArchive* archive);

// Opens an archive that OpenFile opened and whose signature was read
// already: what Open does once it has identified the file. A 7z set whose
// volumes hold less than the archive fails, naming the volume cut short or
// else the first volume missing.
Failure OpenIdentified(const refhost::FilterLibrary& library, std::optional<uint16_t> fileId,
                       const refhost::FileIdentity& identity, OpenArchive* archive);

// Lists every row through the filter into `handler`.
Failure ListRows(OpenArchive& archive, const refhost::OutputSink::RowHandler& handler);

// Lists every row into a vector.
Failure CollectRows(OpenArchive& archive, std::vector<refhost::Row>* rows);

// The failure the archive's host streams reported during a call, with
// `what` before it ("cannot list", ...), or `fallback` when they reported
// nothing.
Failure HostFailure(const OpenArchive& archive, const refhost::Diagnostic& failure, const std::string& what,
                    int fallbackCode, const std::string& fallback);

}  // namespace cli
