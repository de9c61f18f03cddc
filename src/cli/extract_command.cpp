// arcfilter extract: one entry to a file or standard output, or several
// below a folder. Every file takes its final name only once complete, so a
// failure leaves nothing under that name; nothing is written outside the
// target folder. Files and folders take the permission bits the archive
// stores, folders once their contents are written.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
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
#include "cli/files/folder_modes.h"
#include "cli/files/folder_walk.h"
#include "cli/files/no_room.h"
#include "cli/files/safe_path.h"
#include "cli/files/unique_fd.h"
#include "cli/nested_listing.h"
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

// The permission bits a new file takes: those the archive stores, or 0644.
mode_t FileMode(const refhost::EntryFacts& facts) {
    return facts.hasPermissions ? static_cast<mode_t>(facts.permissions & 0777) : 0644;
}

// Whether the entry carries bytes: a size over 4 GiB reaches the command
// as no size.
bool HasData(const refhost::Row& row) { return !row.size || *row.size > 0; }

// Writes the entry to `target.name` in the folder at `target.folderFd`,
// whole or not at all, with the entry's time.
Failure WriteEntryFile(OpenArchive& archive, const refhost::Row& row, files::CommitTarget target, Progress& progress) {
    if (row.stamp) target.modified = files::TimeOfDosStamp(*row.stamp);
    Failure copy;
    const files::CommitResult result = files::CommitFile(target, [&](int fd) {
        copy = CopyEntry(archive, row, fd, progress);
        return !copy;
    });
    if (result.status == files::CommitStatus::kFillFailed) return copy;
    return {CommitExitCode(result.status), result.message};
}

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
    const std::filesystem::path target(options.output);
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..")
        return {kExitUsage, fmt::format("{}: -o needs a file name", options.output)};
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    const files::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {kExitNotFound, fmt::format("{}: cannot open folder: {}", folder, std::strerror(errno))};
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

int WalkExitCode(files::WalkStatus status) {
    switch (status) {
        case files::WalkStatus::kOpen: return kExitOk;
        case files::WalkStatus::kNotAFolder: return kExitRefused;
        case files::WalkStatus::kDiskFull: return kExitDiskFull;
        case files::WalkStatus::kFailed: return kExitWriteFailed;
    }
    return kExitFailure;
}

// The folder the last entry went into, kept open for the next entry in the
// same folder: walking the chain again, an open and a close per component,
// costs more than writing a small file.
struct FolderCache {
    std::vector<std::string> components;
    files::UniqueFd fd;
};

// Writes `row` below the folder at `rootFd`, shown as `shownFolder`; for a
// file written, `written` gets its path's components below that folder.
Failure ExtractBelow(OpenArchive& archive, int rootFd, const std::string& shownFolder, const refhost::Row& row,
                     const ExtractOptions& options, Progress& progress, FolderCache& cache,
                     files::FolderModes& folderModes, std::vector<std::string>* written) {
    const std::string path = refhost::Utf16ToUtf8(row.path);
    refhost::EntryFacts facts;
    archive.context->Facts(row.number - 1, &facts);
    if (facts.kind == refhost::EntryKind::kSymlink) {
        Warn(fmt::format("{}: skipped {}: symbolic links are not extracted", archive.path, EntryName(row)));
        return {};
    }
    // No fifo, device or socket is made; an entry that carries bytes is a
    // regular file whatever type it stores (7zz stores a fifo's for what
    // it reads from standard input).
    if (facts.kind == refhost::EntryKind::kOther && !HasData(row)) {
        Warn(fmt::format("{}: skipped {}: a fifo, device or socket without data is not made", archive.path,
                         EntryName(row)));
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
        files::FolderChain chain = files::OpenFolderChain(rootFd, std::span(safe.components).first(parents));
        cache.fd = std::move(chain.fd);
        if (!cache.fd) {
            cache.components.clear();
            const int code = WalkExitCode(chain.status);
            if (code == kExitRefused)
                return {code, fmt::format("{}: refused {}: {}", archive.path, EntryName(row), chain.why)};
            return {code, fmt::format("{}: cannot write {}: {}", archive.path, EntryName(row), chain.why)};
        }
        cache.components.assign(safe.components.begin(), safe.components.begin() + static_cast<ptrdiff_t>(parents));
    }
    if (folder) {
        if (facts.hasPermissions) folderModes.Add(safe.components, facts.permissions);
        return {};
    }

    std::string shown = shownFolder;
    for (const std::string& part : safe.components) shown += "/" + part;
    progress.StartEntry(path);
    files::CommitTarget commit;
    commit.folderFd = cache.fd.get();
    commit.name = safe.components.back();
    commit.shown = shown;
    commit.replace = options.force;
    commit.mode = FileMode(facts);
    Failure result = WriteEntryFile(archive, row, std::move(commit), progress);
    if (!result) *written = std::move(safe.components);
    return result;
}

// The -d folder, created with its missing parents (through links, as the
// user named it); a file standing where it goes is refused.
Failure OpenTargetFolder(const std::string& folder, files::UniqueFd* fd) {
    std::error_code created;
    std::filesystem::create_directories(folder, created);
    fd->reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (*fd) return {};
    // The reason the folder could not be made, else the reason it could
    // not be opened.
    const int error = created ? created.value() : errno;
    const std::string reason = std::strerror(error);
    if (error == ENOTDIR || error == EEXIST)
        return {kExitRefused, fmt::format("{}: refused: not a folder ({})", folder, reason)};
    const int code = files::NoRoomLeft(error) ? kExitDiskFull : kExitWriteFailed;
    if (created) return {code, fmt::format("{}: cannot create folder: {}", folder, reason)};
    return {code, fmt::format("{}: cannot open folder: {}", folder, reason)};
}

// Sets the folder entries' permission bits once their contents are written.
void ApplyFolderModes(const std::string& folder, int rootFd, mode_t umask, files::FolderModes& modes,
                      Outcome& outcome) {
    for (const files::FolderModeFailure& failure : modes.Apply(rootFd, umask)) {
        std::string shown = folder;
        for (const std::string& part : failure.folder) shown += "/" + part;
        const Failure reported{WalkExitCode(failure.status), fmt::format("{}: {}", shown, failure.why)};
        Report(reported);
        outcome.Add(reported);
    }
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

// Extraction below a folder, entry by entry in archive order; with
// --recursive, an entry written that is an archive the filter reads has its
// own entries extracted below NAME.d beside it, at every level, under the
// limits of a nested listing.
class TreeExtraction {
public:
    TreeExtraction(const refhost::FilterLibrary& library, const ExtractOptions& options, Progress& progress,
                   mode_t umask, Outcome& outcome)
        : library_(library), options_(options), progress_(progress), umask_(umask), outcome_(outcome) {}

    // Returns false once the disk is full, when nothing after can be written.
    bool Extract(OpenArchive& archive, int rootFd, const std::string& shownFolder,
                 const std::vector<const refhost::Row*>& chosen, unsigned depth) {
        FolderCache folders;
        files::FolderModes folderModes;
        bool room = true;
        for (const refhost::Row* row : chosen) {
            if (options_.recursive && entries_ >= options_.limits.maxEntries) {
                LimitHit(fmt::format("{}: extraction stopped after {} entries (--max-entries)", Printable(archive.path),
                                     options_.limits.maxEntries));
                break;
            }
            ++entries_;
            std::vector<std::string> written;
            const Failure failure =
                ExtractBelow(archive, rootFd, shownFolder, *row, options_, progress_, folders, folderModes, &written);
            if (failure) {
                Fail(failure);
                // No room left: the entries after this one would fail the same way.
                if (failure.code == kExitDiskFull) {
                    room = false;
                    break;
                }
                continue;
            }
            if (options_.recursive && !written.empty() && !Enter(archive, *row, rootFd, shownFolder, written, depth)) {
                room = false;
                break;
            }
        }
        progress_.Clear();
        ApplyFolderModes(shownFolder, rootFd, umask_, folderModes, outcome_);
        return room;
    }

private:
    void Fail(const Failure& failure) {
        progress_.Clear();
        Report(failure);
        outcome_.Add(failure);
    }
    void LimitHit(const std::string& message) {
        progress_.Clear();
        Warn(message);
        outcome_.Add({kExitLimit, ""});
    }

    // The file just written at `written` below `rootFd`: when it is an
    // archive the filter reads, its entries below NAME.d beside it.
    bool Enter(OpenArchive& holder, const refhost::Row& row, int rootFd, const std::string& shownFolder,
               const std::vector<std::string>& written, unsigned depth) {
        std::string shown = shownFolder;
        for (const std::string& part : written) shown += "/" + part;
        const std::span<const std::string> parents = std::span(written).first(written.size() - 1);
        files::FolderChain chain = files::OpenFolderChain(rootFd, parents);
        if (!chain.fd) return true;  // the file's own folder was just walked; nothing to enter
        OpenArchive inner;
        inner.path = holder.path + " > " + refhost::Utf16ToUtf8(row.path);
        const int fd = ::openat(chain.fd.get(), written.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return true;
        inner.file = refhost::AdoptFileStream(fd, shown);
        uint8_t head[8] = {};
        uint32_t got = 0;
        inner.file->IORead(inner.file.get(), head, sizeof head, &got);
        if (!MayBeArchive(head, got)) return true;
        const refhost::FileIdentity identity = refhost::IdentifyFile(inner.file.get());
        if (identity.fileId == 0) return true;

        const std::string shownInner = Printable(shown);
        if (depth + 1 > options_.limits.maxDepth) {
            LimitHit(fmt::format("{}: not entered: it lies deeper than {} levels of archives (--max-depth)", shownInner,
                                 options_.limits.maxDepth));
            return true;
        }
        uint64_t size = 0;
        inner.file->IOSeek64(inner.file.get(), HOSTIO_SEEK_END, 0);
        inner.file->IOTell64(inner.file.get(), &size);
        if (size > options_.limits.maxHeldBytes - std::min(heldBytes_, options_.limits.maxHeldBytes)) {
            LimitHit(
                fmt::format("{}: not entered: its bytes would pass the {} bytes read for inner archives "
                            "(--max-inner-bytes)",
                            shownInner, options_.limits.maxHeldBytes));
            return true;
        }
        heldBytes_ += size;
        if (RepeatsAnAncestor(holder, inner.file.get(), size)) {
            LimitHit(fmt::format("{}: not entered: it holds the same bytes as an archive it is in", shownInner));
            return true;
        }
        Failure failure = OpenIdentified(library_, std::nullopt, identity, &inner);
        std::vector<refhost::Row> rows;
        if (!failure) failure = CollectRows(inner, &rows);
        if (failure) {
            Fail(failure);
            return true;
        }
        // NAME.d beside the file, made as any folder of an entry is.
        std::vector<std::string> folder(written.begin(), written.end());
        folder.back() += ".d";
        files::FolderChain target = files::OpenFolderChain(rootFd, folder);
        if (!target.fd) {
            const int code = WalkExitCode(target.status);
            Fail({code, fmt::format("{}: {} {}.d: {}", Printable(holder.path),
                                    code == kExitRefused ? "refused" : "cannot write", shownInner, target.why)});
            return code != kExitDiskFull;
        }
        std::vector<const refhost::Row*> chosen;
        for (const refhost::Row& r : rows) chosen.push_back(&r);
        ancestors_.push_back({holder.file.get(), std::nullopt});
        const bool room = Extract(inner, target.fd.get(), shown + ".d", chosen, depth + 1);
        ancestors_.pop_back();
        return room;
    }

    // Whether the file at `stream` has the bytes of an archive it is in.
    bool RepeatsAnAncestor(const OpenArchive& holder, HostIO* stream, uint64_t size) {
        std::optional<uint64_t> digest;
        const auto same = [&](HostIO* other) {
            uint64_t otherSize = 0;
            if (other->IOSeek64(other, HOSTIO_SEEK_END, 0) != 0 || other->IOTell64(other, &otherSize) != 0 ||
                otherSize != size)
                return false;
            if (!digest) digest = StreamDigest(stream);
            const std::optional<uint64_t> theirs = StreamDigest(other);
            return digest && theirs && *digest == *theirs;
        };
        if (same(holder.file.get())) return true;
        for (const Ancestor& ancestor : ancestors_) {
            if (same(ancestor.stream)) return true;
        }
        return false;
    }

    struct Ancestor {
        HostIO* stream;
        std::optional<uint64_t> digest;
    };

    const refhost::FilterLibrary& library_;
    const ExtractOptions& options_;
    Progress& progress_;
    const mode_t umask_;
    Outcome& outcome_;
    uint64_t entries_ = 0;
    uint64_t heldBytes_ = 0;
    std::vector<Ancestor> ancestors_;
};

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
                const Failure missing = Unreachable(options.file, number, rows.size(), archive.context->EntryCount());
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
    TreeExtraction tree(library, options, progress, umask, outcome);
    tree.Extract(archive, root.get(), options.folder, chosen, 0);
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
