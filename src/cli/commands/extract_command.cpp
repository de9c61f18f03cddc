// arcfilter extract: one entry to a file or standard output, or several
// below a folder. Every file takes its final name only once complete, so a
// failure leaves nothing under that name; nothing is written outside the
// target folder. Files and folders take the permission bits the archive
// stores, folders once their contents are written.
//
// This file parses what was asked and sends it on: -o and --stdout copy
// the one entry here, -d hands the entries to TreeExtraction
// (extract_tree.h).
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "cli/commands/archive_access.h"
#include "cli/commands/commands.h"
#include "cli/commands/entry_copy.h"
#include "cli/commands/extract_tree.h"
#include "cli/commands/progress.h"
#include "cli/files/file_commit.h"
#include "cli/files/no_room.h"
#include "cli/files/unique_fd.h"
#include "cli/files/writer_pool.h"
#include "platform/file_system.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

// The bytes the chosen entries hold, or 0 (none known) when an entry's
// size is not known.
uint64_t TotalSize(const std::vector<const refhost::Row*>& rows) {
    uint64_t total = 0;
    for (const refhost::Row* row : rows) {
        if (!row->size) return 0;
        total += *row->size;
    }
    return total;
}

// -o: a new file, a replaced one (--force), or a fifo or device written into.
Failure ExtractToFile(OpenArchive& archive, const refhost::Row& row, const refhost::EntryFacts& facts,
                      const ExtractOptions& options, Progress& progress) {
    const std::string name = platform::NameInPath(options.output);
    if (name.empty() || name == "." || name == "..")
        return {kExitUsage, fmt::format("{}: -o needs a file name", options.output)};
    const std::string parent = platform::FolderOfPath(options.output);
    const std::string folder = parent.empty() ? "." : parent;
    const files::UniqueFd dir(platform::OpenFolder(platform::kCurrentFolder, folder.c_str(), true));
    if (!dir) return {kExitNotFound, fmt::format("{}: cannot open folder: {}", folder, platform::ErrorText(errno))};
    progress.StartEntry(refhost::Utf16ToUtf8(row.path));
    files::CommitTarget commit;
    commit.folderFd = dir.get();
    commit.name = name;
    commit.shown = options.output;
    commit.replace = options.force;
    commit.mode = FileMode(facts);
    commit.writeIntoDevices = true;
    return WriteEntryFile(archive, row, std::move(commit), progress);
}

// The -d folder, created with its missing parents (through links, as the
// user named it); a file standing where it goes is refused.
Failure OpenTargetFolder(const std::string& folder, files::UniqueFd* fd) {
    const int created = platform::MakeFolderPath(folder);
    fd->reset(platform::OpenFolder(platform::kCurrentFolder, folder.c_str(), true));
    if (*fd) return {};
    // The reason the folder could not be made, else the reason it could
    // not be opened.
    const int error = created != 0 ? created : errno;
    const std::string reason = platform::ErrorText(error);
    if (error == ENOTDIR || error == EEXIST)
        return {kExitRefused, fmt::format("{}: refused: not a folder ({})", folder, reason)};
    const int code = files::NoRoomLeft(error) ? kExitDiskFull : kExitWriteFailed;
    if (created != 0) return {code, fmt::format("{}: cannot create folder: {}", folder, reason)};
    return {code, fmt::format("{}: cannot open folder: {}", folder, reason)};
}

// A number that names no entry: past the archive's end, or past the
// entries the filter's 16-bit index reaches.
Failure Unreachable(const std::string& file, uint32_t number, size_t listed, uint32_t entries) {
    if (number > listed && number <= entries) {
        return {kExitNotFound, fmt::format("{}: no entry {} through the filter: entries past {} cannot be reached "
                                           "through it (the archive has {})",
                                           file, number, listed, entries)};
    }
    return {kExitNotFound,
            fmt::format("{}: no entry {} (the archive has {})", file, number, std::max<uint64_t>(listed, entries))};
}

}  // namespace

int RunExtract(const refhost::FilterLibrary& library, const ExtractOptions& options) {
    // Read before the filter's decoders start threads of their own.
    const mode_t umask = files::CurrentUmask();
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
                const Failure missing = Unreachable(options.file, number, rows.size(), archive.entries.EntryCount());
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
        archive.entries.Facts(row.number - 1, &facts);
        if (facts.kind == refhost::EntryKind::kDirectory) {
            failure = {kExitFailure, fmt::format("{}: {} is a folder", options.file, EntryName(row))};
        } else if (options.toStdout) {
            failure = CopyEntry(archive, row, STDOUT_FILENO, progress);
        } else {
            failure = ExtractToFile(archive, row, facts, options, progress);
        }
        progress.Clear();
        Report(failure);
        outcome.Add(failure);
        return outcome.code();
    }

    files::UniqueFd root;
    failure = OpenTargetFolder(options.folder, &root);
    if (failure) {
        Report(failure);
        outcome.Add(failure);
        return outcome.code();
    }
    files::WriterPool::Limits writers;
    // --jobs 1 writes every file on this thread, in turn.
    writers.writers = options.jobs > 1 ? options.jobs : 0;
    writers.heldBytes = kQueuedBytes;
    files::WriterPool pool(writers);
    TreeExtraction tree(library, options, progress, umask, outcome, pool);
    tree.Extract(archive, root.get(), options.folder, chosen);
    // Entries past those the filter lists were not extracted: --all did
    // not do what it says.
    const uint32_t entries = archive.entries.EntryCount();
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
