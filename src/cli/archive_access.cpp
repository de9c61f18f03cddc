/*
 * Opens an archive through the filter library and lists its rows, turning what goes wrong into an
 * exit code and a message. Open makes the file stream and identifies it, then OpenIdentified
 * starts a filter session on that stream, and ListRows and CollectRows draw rows from the session.
 * All of them work on one OpenArchive, whose path, file, context, fileId and session are filled in
 * that order, so listing needs an open that succeeded. The host's diagnostics lie in the context,
 * which is cleared before each filter operation and read after it. An empty Failure means success.
 */
#include "cli/archive_access.h"

#include <fmt/format.h>

#include <cerrno>

#include "refhost/formats/file_identity.h"

namespace cli {

Failure HostFailure(const OpenArchive& archive, const std::string& what, int fallbackCode,
                    const std::string& fallback) {
    const refhost::Diagnostic& last = archive.context->Last();
    // With no diagnostic from the host, the caller's code and text are used; otherwise the kind of
    // the diagnostic decides the exit code and both fallbacks are ignored.
    if (last.kind == refhost::ErrorKind::kNone)
        return {fallbackCode, fmt::format("{}: {}: {}", archive.path, what, fallback)};
    return {ExitCodeFor(last.kind),
            fmt::format("{}: {}: {} ({})", archive.path, what, last.message, refhost::ErrorKindName(last.kind))};
}

Failure Open(const refhost::FilterLibrary& library, const std::string& path, std::optional<uint16_t> fileId,
             OpenArchive* archive) {
    archive->path = path;
    std::string error;
    // Cleared so that an open that fails without setting errno is not taken for a missing file
    // because of an older ENOENT.
    errno = 0;
    archive->file = refhost::OpenFileStream(path, &error);
    if (!archive->file) {
        const int code = errno == ENOENT || errno == ENOTDIR ? kExitNotFound : kExitFailure;
        return {code, fmt::format("{}: cannot open: {}", path, error)};
    }
    const refhost::FileIdentity identity = refhost::IdentifyFile(archive->file.get());
    return OpenIdentified(library, fileId, identity, archive);
}

Failure OpenIdentified(const refhost::FilterLibrary& library, std::optional<uint16_t> fileId,
                       const refhost::FileIdentity& identity, OpenArchive* archive) {
    const std::string& path = archive->path;
    archive->context = refhost::ContextOf(archive->file.get());
    // An ID given by the caller wins even when identification found nothing; the identity then
    // serves only the messages.
    archive->fileId = fileId.value_or(identity.fileId);
    if (archive->fileId == 0) {
        return {kExitNotArchive,
                fmt::format("{}: not an archive the filter reads (found {}; it reads Microsoft Cabinet, 7z and "
                            "self-extracting 7z files)",
                            path, identity.description)};
    }

    archive->session = std::make_unique<refhost::FilterSession>(library);
    if (!archive->session->valid())
        return {kExitFailure, fmt::format("{}: the filter has no memory for an instance", path)};
    // Drops what identification may have recorded, so that a diagnostic read below comes from this
    // open.
    archive->context->Clear();
    const uint16_t code = archive->session->Open(archive->file.get(), archive->fileId);
    if (code == 0) {
        // An open can succeed with part of the archive, a Cabinet set with a
        // member missing: the host's word on it is a warning.
        const refhost::Diagnostic& note = archive->context->Last();
        if (note.kind != refhost::ErrorKind::kNone) Warn(fmt::format("{}: {}", path, note.message));
        return {};
    }
    if (archive->context->Last().kind == refhost::ErrorKind::kNone && archive->fileId == ARCFILTER_FILE_ID_7Z_SFX) {
        // The payload locator found no PE image to walk.
        return {kExitNotArchive,
                fmt::format("{}: not a self-extracting 7z archive (found {})", path, identity.description)};
    }
    return HostFailure(*archive, "cannot open the archive", kExitFailure,
                       fmt::format("the filter answered {} ({})", code, refhost::FilterResultName(code)));
}

Failure ListRows(OpenArchive& archive, const refhost::OutputSink::RowHandler& handler) {
    // A warning left by the open would otherwise be reported as the cause of a failed listing.
    archive.context->Clear();
    uint64_t rows = 0;
    const auto counted = [&](const refhost::Row& row) {
        // Counted before the handler answers, so a row it declines counts too, and the total
        // carries over when List is called again.
        ++rows;
        return handler(row);
    };
    for (;;) {
        switch (archive.session->List(counted)) {
            case refhost::ListEnd::kComplete:
                // The filter's 16-bit entry index reaches 65,536 entries;
                // the host's catalogue may hold more.
                if (archive.context->EntryCount() > rows) {
                    Warn(fmt::format("{}: the archive has {} entries; the filter lists only the first {}", archive.path,
                                     archive.context->EntryCount(), rows));
                }
                return {};
            case refhost::ListEnd::kStopped: continue;
            case refhost::ListEnd::kEntryFailed:
                return HostFailure(archive, "listing stopped early", kExitDamaged, "an entry could not be opened");
            case refhost::ListEnd::kProtocolFault:
                return {kExitFilter, fmt::format("{}: the filter broke the output protocol: {}", archive.path,
                                                 archive.session->sink().fault())};
        }
    }
}

Failure CollectRows(OpenArchive& archive, std::vector<refhost::Row>* rows) {
    // Rows are appended, and those gathered before a failure stay in the vector.
    return ListRows(archive, [rows](const refhost::Row& row) {
        rows->push_back(row);
        return true;
    });
}

}  // namespace cli
