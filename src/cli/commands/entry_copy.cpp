/*
 * Runs one entry through the archive's filter session into a descriptor or memory and turns the
 * outcome into a Failure, where a code of kExitOk means success. Both copy functions report the
 * byte count to Progress, then look at the filter's answer, and compare the count with the listed
 * size only if that answer was 0. WriteEntryFile wraps the descriptor copy in a file commit, so a
 * short or failed copy also fails the commit.
 */
#include "cli/commands/entry_copy.h"

#include <fmt/format.h>

#include <cerrno>

#include "arcfilter/filter.h"
#include "cli/commands/commands.h"
#include "cli/commands/listing_output.h"
#include "cli/files/dos_time.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

// An entry that brought other than its listed size.
Failure SizeCheck(const OpenArchive& archive, const refhost::Row& row, uint64_t written) {
    // A row without a size passes unchecked; with a listed size of 10, both 9 and 11 bytes fail.
    if (row.size && written != *row.size) {
        return {kExitDamaged, fmt::format("{}: {} gave {} bytes where the catalogue says {} (damaged archive)",
                                          archive.path, EntryName(row), written, *row.size)};
    }
    return {};
}

}  // namespace

std::string EntryName(uint32_t number, const std::string& path) {
    return fmt::format("entry {} '{}'", number, Printable(path));
}

std::string EntryName(const refhost::Row& row) { return EntryName(row.number, refhost::Utf16ToUtf8(row.path)); }

Failure CopyEntry(OpenArchive& archive, const refhost::Row& row, int fd, Progress& progress) {
    refhost::StreamPtr dest = refhost::OpenWriteStream(fd, false);
    refhost::SetWriteObserver(dest.get(), &Progress::Observe, &progress);
    const refhost::ExtractResult extracted = archive.session->Extract(row.number, dest.get());
    const uint16_t code = extracted.code;
    const uint64_t written = refhost::BytesWritten(dest.get());
    // Runs before the result is examined, so a failed entry is also finished in the progress
    // count, with the bytes it did write.
    progress.FinishEntry(written);
    if (code != 0) {
        // The reader of a pipe went away: the end a listing has there.
        if (refhost::WriteError(dest.get()) == EPIPE) EndForClosedPipe();
        // A failure on the writing side is reported ahead of the host streams' one, so a full disk
        // yields kExitDiskFull and not a message about the archive.
        const refhost::Diagnostic& write = extracted.writeFailure;
        if (write.kind != refhost::ErrorKind::kNone) {
            const int exit = write.kind == refhost::ErrorKind::kDiskFull ? kExitDiskFull : kExitWriteFailed;
            return {exit, fmt::format("{}: cannot write {}: {}", archive.path, EntryName(row), write.message)};
        }
        return HostFailure(archive, extracted.failure, "cannot extract " + EntryName(row), kExitFailure,
                           fmt::format("the filter answered {} ({})", code, refhost::FilterResultName(code)));
    }
    return SizeCheck(archive, row, written);
}

Failure CopyEntryIntoMemory(OpenArchive& archive, const refhost::Row& row, files::MemorySink& sink,
                            Progress& progress) {
    sink.Observe(&Progress::Observe, &progress);
    const refhost::ExtractResult extracted = archive.session->Extract(row.number, sink.io());
    const uint16_t code = extracted.code;
    progress.FinishEntry(sink.written());
    if (code != 0) {
        return HostFailure(archive, extracted.failure, "cannot extract " + EntryName(row), kExitFailure,
                           fmt::format("the filter answered {} ({})", code, refhost::FilterResultName(code)));
    }
    return SizeCheck(archive, row, sink.written());
}

int CommitExitCode(files::CommitStatus status) {
    switch (status) {
        case files::CommitStatus::kDone: return kExitOk;
        case files::CommitStatus::kRefused: return kExitRefused;
        case files::CommitStatus::kDiskFull: return kExitDiskFull;
        case files::CommitStatus::kWriteFailed: return kExitWriteFailed;
        // Leaves the switch for the general failure code; WriteEntryFile returns before asking for
        // this status.
        case files::CommitStatus::kFillFailed: break;  // the fill's own failure is reported
    }
    return kExitFailure;
}

mode_t FileMode(const refhost::EntryFacts& facts) {
    // The mask drops set-user-ID, set-group-ID and sticky bits: a stored 04755 becomes 0755.
    if (facts.hasPermissions) return static_cast<mode_t>(facts.permissions & 0777);
    return facts.readOnly ? 0444 : 0644;
}

timespec StampTime(const OpenArchive& archive, uint32_t stamp) {
    // An archive whose file ID has no format row has its stamps read as UTC.
    const bool local = archive.format != nullptr && archive.format->localStamps;
    return files::TimeOfDosStamp(stamp, local ? files::StampZone::kLocal : files::StampZone::kUtc);
}

// An unknown size counts as data, so only a listed size of 0 gives false.
bool HasData(const refhost::Row& row) { return !row.size || *row.size > 0; }

Failure WriteEntryFile(OpenArchive& archive, const refhost::Row& row, files::CommitTarget target, Progress& progress) {
    if (row.stamp) target.modified = StampTime(archive, *row.stamp);
    Failure copy;
    const files::CommitResult result = files::CommitFile(target, [&](int fd) {
        // The copy's failure is kept outside the lambda because CommitFile learns only true or
        // false from it; the kFillFailed branch below returns it with its own code and message.
        copy = CopyEntry(archive, row, fd, progress);
        return !copy;
    });
    if (result.status == files::CommitStatus::kFillFailed) return copy;
    return {CommitExitCode(result.status), result.message};
}

}  // namespace cli
