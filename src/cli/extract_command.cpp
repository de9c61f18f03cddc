// arcfilter extract: one entry to a file or standard output, or several
// below a folder. Every file takes its final name only once complete, so a
// failure leaves nothing under that name; nothing is written outside the
// target folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/archive_access.h"
#include "cli/commands.h"
#include "cli/files/dos_time.h"
#include "cli/files/file_commit.h"
#include "cli/files/folder_walk.h"
#include "cli/files/safe_path.h"
#include "cli/files/unique_fd.h"
#include "cli/progress.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

std::string EntryName(const refhost::Row& row) {
    return fmt::format("entry {} '{}'", row.number, Printable(refhost::Utf16ToUtf8(row.path)));
}

// Copies one entry through the filter into `fd`.
Failure CopyEntry(OpenArchive& archive, const refhost::Row& row, int fd, Progress& progress) {
    refhost::StreamPtr dest = refhost::OpenWriteStream(fd, false);
    refhost::SetWriteObserver(dest.get(), &Progress::Observe, &progress);
    archive.context->Clear();
    const uint16_t code = archive.session->Extract(row.number, dest.get());
    const uint64_t written = refhost::BytesWritten(dest.get());
    progress.FinishEntry(written);
    if (code != 0) {
        const refhost::Diagnostic& write = refhost::ContextOf(dest.get())->Last();
        if (write.kind != refhost::ErrorKind::kNone) {
            const int exit = write.kind == refhost::ErrorKind::kDiskFull ? kExitDiskFull : kExitWriteFailed;
            return {exit, fmt::format("{}: cannot write {}: {}", archive.path, EntryName(row), write.message)};
        }
        return HostFailure(archive, "cannot extract " + EntryName(row), kExitFailure,
                           fmt::format("the filter answered {} ({})", code, refhost::FilterResultName(code)));
    }
    if (row.size && written != *row.size) {
        return {kExitDamaged, fmt::format("{}: {} gave {} bytes where the catalogue says {} (damaged archive)",
                                          archive.path, EntryName(row), written, *row.size)};
    }
    return {};
}

int CommitExitCode(files::CommitStatus status) {
    switch (status) {
        case files::CommitStatus::kDone: return kExitOk;
        case files::CommitStatus::kRefused: return kExitRefused;
        case files::CommitStatus::kDiskFull: return kExitDiskFull;
        case files::CommitStatus::kWriteFailed: return kExitWriteFailed;
        case files::CommitStatus::kFillFailed: break;  // the fill's own failure is reported
    }
    return kExitFailure;
}

// Writes the entry to `name` in the folder at `folderFd`, whole or not at
// all, with the entry's time; `shown` names the file in messages.
Failure WriteEntryFile(OpenArchive& archive, const refhost::Row& row, int folderFd, const std::string& name,
                       const std::string& shown, bool force, Progress& progress) {
    files::CommitTarget target{folderFd, name, shown, force, std::nullopt};
    if (row.stamp) target.modified = files::TimeOfDosStamp(*row.stamp);
    Failure copy;
    const files::CommitResult result = files::CommitFile(target, [&](int fd) {
        copy = CopyEntry(archive, row, fd, progress);
        return !copy;
    });
    if (result.status == files::CommitStatus::kFillFailed) return copy;
    return {CommitExitCode(result.status), result.message};
}

uint64_t TotalSize(const std::vector<const refhost::Row*>& rows) {
    uint64_t total = 0;
    for (const refhost::Row* row : rows) total += row->size.value_or(0);
    return total;
}

Failure ExtractToFile(OpenArchive& archive, const refhost::Row& row, const ExtractOptions& options,
                      Progress& progress) {
    const std::filesystem::path target(options.output);
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..")
        return {kExitUsage, fmt::format("{}: -o needs a file name", options.output)};
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    const files::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {kExitNotFound, fmt::format("{}: cannot open folder: {}", folder, std::strerror(errno))};
    progress.StartEntry(refhost::Utf16ToUtf8(row.path));
    return WriteEntryFile(archive, row, dir.get(), name, options.output, options.force, progress);
}

// The folder the last entry went into, kept open for the next entry in the
// same folder: walking the chain again, an open and a close per component,
// costs more than writing a small file.
struct FolderCache {
    std::vector<std::string> components;
    files::UniqueFd fd;
};

Failure ExtractBelow(OpenArchive& archive, int rootFd, const refhost::Row& row, const ExtractOptions& options,
                     Progress& progress, FolderCache& cache) {
    const std::string path = refhost::Utf16ToUtf8(row.path);
    refhost::EntryFacts facts;
    archive.context->Facts(row.number - 1, &facts);
    if (facts.kind == refhost::EntryKind::kSymlink) {
        Warn(fmt::format("{}: skipped {}: symbolic links are not extracted", archive.path, EntryName(row)));
        return {};
    }
    if (facts.kind == refhost::EntryKind::kOther) {
        Warn(fmt::format("{}: skipped {}: not a file or folder", archive.path, EntryName(row)));
        return {};
    }

    files::SafePath safe;
    std::string why;
    if (!files::MakeSafePath(path, &safe, &why))
        return {kExitRefused, fmt::format("{}: refused {}: {}", archive.path, EntryName(row), why)};
    for (const std::string& note : safe.notes) Warn(fmt::format("{}: {}: {}", archive.path, EntryName(row), note));

    const bool folder = facts.kind == refhost::EntryKind::kDirectory;
    const size_t parents = folder ? safe.components.size() : safe.components.size() - 1;
    const bool cached = cache.fd && cache.components.size() == parents &&
                        std::equal(cache.components.begin(), cache.components.end(), safe.components.begin());
    if (!cached) {
        cache.fd = files::OpenFolderChain(rootFd, std::span(safe.components).first(parents), &why);
        if (!cache.fd) {
            cache.components.clear();
            return {kExitRefused, fmt::format("{}: refused {}: {}", archive.path, EntryName(row), why)};
        }
        cache.components.assign(safe.components.begin(), safe.components.begin() + static_cast<ptrdiff_t>(parents));
    }
    if (folder) return {};

    std::string shown = options.folder;
    for (const std::string& part : safe.components) shown += "/" + part;
    progress.StartEntry(path);
    return WriteEntryFile(archive, row, cache.fd.get(), safe.components.back(), Printable(shown), options.force,
                          progress);
}

}  // namespace

int RunExtract(const refhost::FilterLibrary& library, const ExtractOptions& options) {
    OpenArchive archive;
    Failure failure = Open(library, options.file, options.fileId, &archive);
    std::vector<refhost::Row> rows;
    if (!failure) failure = CollectRows(archive, &rows);
    if (failure) {
        Report(failure);
        return failure.code;
    }

    std::map<uint32_t, const refhost::Row*> byNumber;
    for (const refhost::Row& row : rows) byNumber.emplace(row.number, &row);
    std::vector<const refhost::Row*> chosen;
    Outcome outcome;
    if (options.all) {
        for (const auto& [number, row] : byNumber) chosen.push_back(row);
    } else {
        std::vector<uint32_t> numbers = options.numbers;
        // In archive order, so the host's cursor only moves forward.
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        for (uint32_t number : numbers) {
            auto it = byNumber.find(number);
            if (it == byNumber.end()) {
                const Failure missing{kExitNotFound, fmt::format("{}: no entry {} (the archive has {})", options.file,
                                                                 number, rows.size())};
                Report(missing);
                outcome.Add(missing);
                continue;
            }
            chosen.push_back(it->second);
        }
    }

    Progress progress(TotalSize(chosen), !options.quiet && StderrIsTerminal());
    if (options.toStdout || !options.output.empty()) {
        if (chosen.empty()) return outcome.code();
        const refhost::Row& row = *chosen.front();
        refhost::EntryFacts facts;
        archive.context->Facts(row.number - 1, &facts);
        if (facts.kind == refhost::EntryKind::kDirectory) {
            failure = {kExitFailure, fmt::format("{}: {} is a folder", options.file, EntryName(row))};
        } else if (options.toStdout) {
            failure = CopyEntry(archive, row, STDOUT_FILENO, progress);
        } else {
            failure = ExtractToFile(archive, row, options, progress);
        }
        progress.Clear();
        Report(failure);
        outcome.Add(failure);
        return outcome.code();
    }

    std::error_code error;
    std::filesystem::create_directories(options.folder, error);
    const files::UniqueFd root(::open(options.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        failure = {kExitWriteFailed, fmt::format("{}: cannot open folder: {}", options.folder, std::strerror(errno))};
        Report(failure);
        return failure.code;
    }
    FolderCache folders;
    for (const refhost::Row* row : chosen) {
        failure = ExtractBelow(archive, root.get(), *row, options, progress, folders);
        if (failure) {
            progress.Clear();
            Report(failure);
            outcome.Add(failure);
            // No room left: the entries after this one would fail the same way.
            if (failure.code == kExitDiskFull) break;
        }
    }
    progress.Clear();
    // Entries past those the filter lists were not extracted: --all did
    // not do what it says.
    const uint32_t entries = archive.context->EntryCount();
    if (options.all && entries > rows.size()) {
        const Failure unreached{kExitFailure, fmt::format("{}: {} of its {} entries are past the filter's reach and "
                                                          "were not extracted",
                                                          options.file, entries - rows.size(), entries)};
        Report(unreached);
        outcome.Add(unreached);
    }
    return outcome.code();
}

}  // namespace cli
