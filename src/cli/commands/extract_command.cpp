// arcfilter extract: one entry to a file or standard output, or several
// below a folder. Every file takes its final name only once complete, so a
// failure leaves nothing under that name; nothing is written outside the
// target folder. Files and folders take the permission bits the archive
// stores, folders once their contents are written.
//
// Below a folder, the filter copies one entry at a time on this thread, as
// its protocol has it. A small entry is copied into memory and handed to a
// writer thread, which puts the file in place while the next entries are
// read; a large one is written here as it is read. What is printed, the
// exit code and what ends up on disk are those of a run that writes every
// file in turn: messages wait for the entries before them, an entry waits
// for an earlier one still being written under its name or where its
// folders go, and the first failure for want of room stops the run.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/commands/archive_access.h"
#include "cli/commands/commands.h"
#include "cli/commands/listing_output.h"
#include "cli/commands/progress.h"
#include "cli/files/dos_time.h"
#include "cli/files/file_commit.h"
#include "cli/files/folder_modes.h"
#include "cli/files/folder_walk.h"
#include "cli/files/memory_sink.h"
#include "cli/files/no_room.h"
#include "cli/files/safe_path.h"
#include "cli/files/unique_fd.h"
#include "cli/files/writer_pool.h"
#include "cli/nesting/nested_listing.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

// Entries of a known size up to this are copied into memory and written by
// a writer thread; larger ones, and those whose size is not known, are
// written as the filter copies them.
constexpr uint64_t kBufferedEntryMax = uint64_t{1} << 20;
// The bytes that entries waiting for a writer hold in all; the filter's
// copy waits while they would pass it.
constexpr uint64_t kQueuedBytes = uint64_t{32} << 20;
// What an entry waiting for a writer costs beyond its bytes.
constexpr uint64_t kJobOverhead = 512;
// Entries whose messages wait for an earlier entry's writer, at most.
constexpr size_t kMaxUnsettled = 16384;

std::string EntryName(uint32_t number, const std::string& path) {
    return fmt::format("entry {} '{}'", number, Printable(path));
}

std::string EntryName(const refhost::Row& row) { return EntryName(row.number, refhost::Utf16ToUtf8(row.path)); }

// An entry that brought other than its listed size.
Failure SizeCheck(const OpenArchive& archive, const refhost::Row& row, uint64_t written) {
    if (row.size && written != *row.size) {
        return {kExitDamaged, fmt::format("{}: {} gave {} bytes where the catalogue says {} (damaged archive)",
                                          archive.path, EntryName(row), written, *row.size)};
    }
    return {};
}

// Copies one entry through the filter into `fd`.
Failure CopyEntry(OpenArchive& archive, const refhost::Row& row, int fd, Progress& progress) {
    refhost::StreamPtr dest = refhost::OpenWriteStream(fd, false);
    refhost::SetWriteObserver(dest.get(), &Progress::Observe, &progress);
    const refhost::ExtractResult extracted = archive.session->Extract(row.number, dest.get());
    const uint16_t code = extracted.code;
    const uint64_t written = refhost::BytesWritten(dest.get());
    progress.FinishEntry(written);
    if (code != 0) {
        // The reader of a pipe went away: the end a listing has there.
        if (refhost::WriteError(dest.get()) == EPIPE) EndForClosedPipe();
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

// Copies one entry through the filter into `sink`, which takes no more
// than the entry's listed size.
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
        case files::CommitStatus::kFillFailed: break;  // the fill's own failure is reported
    }
    return kExitFailure;
}

// The permission bits a new file takes: those the archive stores, else
// 0444 for a read-only file and 0644 for another.
mode_t FileMode(const refhost::EntryFacts& facts) {
    if (facts.hasPermissions) return static_cast<mode_t>(facts.permissions & 0777);
    return facts.readOnly ? 0444 : 0644;
}

// The time a file or folder takes from its entry's stamp: the local
// wall-clock time a format such as Cabinet stores, or one from UTC (7z).
timespec StampTime(const OpenArchive& archive, uint32_t stamp) {
    const bool local = archive.format != nullptr && archive.format->localStamps;
    return files::TimeOfDosStamp(stamp, local ? files::StampZone::kLocal : files::StampZone::kUtc);
}

// Whether the entry carries bytes: a size over 4 GiB reaches the command
// as no size.
bool HasData(const refhost::Row& row) { return !row.size || *row.size > 0; }

// Writes the entry to `target.name` in the folder at `target.folderFd`,
// whole or not at all, with the entry's time.
Failure WriteEntryFile(OpenArchive& archive, const refhost::Row& row, files::CommitTarget target, Progress& progress) {
    if (row.stamp) target.modified = StampTime(archive, *row.stamp);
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
// costs more than writing a small file. The writers' jobs in it share the
// descriptor, and a lane of the writer pool is the folder's.
struct FolderCache {
    std::vector<std::string> components;
    std::shared_ptr<const files::UniqueFd> fd;
    uint64_t lane = 0;
};

// An entry copied into memory, to be put in place by a writer: everything
// the file needs, and what its messages say.
struct FileJob {
    std::shared_ptr<const files::UniqueFd> folder;  // keeps `target.folderFd` open
    files::CommitTarget target;
    std::unique_ptr<files::MemorySink> bytes;
    Failure copyFailure;  // the filter's copy failed; its bytes so far are written first
    std::shared_ptr<const std::string> archivePath;
    uint32_t number = 0;
    std::string path;  // as the filter sent it, for messages
};

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

// Puts the entry's file in place with the result and message a copy
// straight into the file gives: a write that fails is the entry's write
// failure, and a copy that failed fails the file once its bytes are in.
Failure CommitFileJob(const FileJob& job) {
    Failure fill;
    const auto write = [&](int fd) {
        if (!WriteAll(fd, job.bytes->bytes())) {
            const int error = errno;
            fill = {files::NoRoomLeft(error) ? kExitDiskFull : kExitWriteFailed,
                    fmt::format("{}: cannot write {}: {}", *job.archivePath, EntryName(job.number, job.path),
                                std::strerror(error))};
            return false;
        }
        fill = job.copyFailure;
        return !fill;
    };
    // A failed copy keeps CommitFile's order, in which the name's occupant
    // is looked at before any byte is written.
    const files::CommitResult result =
        job.copyFailure ? files::CommitFile(job.target, write) : files::CommitRepeatableFill(job.target, write);
    if (result.status == files::CommitStatus::kFillFailed) return fill;
    return {CommitExitCode(result.status), result.message};
}

// What the extraction prints, in entry order whatever order the writers
// end in: each line waits until every line before it is out, a writer's
// failure until its job has ended. The first failure for want of room
// stops the run where a run without writers stops: nothing queued after it
// is printed, and the jobs no writer has taken are dropped.
class OrderedReports {
public:
    OrderedReports(files::WriterPool& pool, Progress& progress, Outcome& outcome)
        : pool_(pool), progress_(progress), outcome_(outcome) {}

    void Fail(Failure failure) { Add({Kind::kFailure, std::move(failure), 0, nullptr}); }
    // A warning; `code` counts in the outcome (kExitLimit for a limit hit).
    void Warn(std::string message, int code = kExitOk) {
        Add({Kind::kWarning, {code, std::move(message)}, 0, nullptr});
    }
    // The failure job `id` leaves in `*result` (none: it succeeded).
    void Expect(files::WriterPool::JobId id, std::shared_ptr<const Failure> result) {
        Add({Kind::kJob, {}, id, std::move(result)});
    }

    // Prints what is settled, from the front; waits for the front's job
    // while too many lines wait behind it.
    void Flush() {
        while (!queue_.empty()) {
            Pending& front = queue_.front();
            // Every job before the front's has ended, its line printed.
            if (front.kind == Kind::kJob && !pool_.EndedUpTo(front.job)) {
                if (queue_.size() <= kMaxUnsettled) return;
                pool_.Wait(front.job);
            }
            Print();
        }
    }
    // Prints everything, each job waited for in turn, then waits for the
    // jobs still running whose lines a stop dropped.
    void Drain() {
        while (!queue_.empty()) {
            Pending& front = queue_.front();
            if (front.kind == Kind::kJob) pool_.Wait(front.job);
            Print();
        }
        pool_.WaitAll();
    }

    // Whether a failure for want of room has been printed.
    bool stopped() const { return stopped_; }

private:
    enum class Kind { kFailure, kWarning, kJob };
    struct Pending {
        Kind kind;
        Failure line;
        files::WriterPool::JobId job;
        std::shared_ptr<const Failure> result;
    };

    void Add(Pending pending) {
        queue_.push_back(std::move(pending));
        Flush();
    }

    // Prints the front, which is settled, and takes it off.
    void Print() {
        Pending front = std::move(queue_.front());
        queue_.pop_front();
        const Failure& failure = front.kind == Kind::kJob ? *front.result : front.line;
        if (front.kind == Kind::kWarning) {
            progress_.Clear();
            cli::Warn(failure.message);
            outcome_.Add({failure.code, ""});
            return;
        }
        if (!failure) return;
        progress_.Clear();
        Report(failure);
        outcome_.Add(failure);
        if (failure.code == kExitDiskFull) {
            stopped_ = true;
            queue_.clear();
            pool_.DropQueued();
        }
    }

    files::WriterPool& pool_;
    Progress& progress_;
    Outcome& outcome_;
    std::deque<Pending> queue_;
    bool stopped_ = false;
};

// The jobs queued or running, by the path below the folder of one
// extraction they write: an entry of the same name, or one whose folders
// pass through that path, waits for the job first, and so meets what a run
// without writers would have left there.
class PendingPaths {
public:
    explicit PendingPaths(files::WriterPool& pool) : pool_(pool) {}

    void Add(std::span<const std::string> components, files::WriterPool::JobId id) {
        if (pool_.writers() == 0) return;  // each job has ended when Submit returns
        if (jobs_.size() >= pruneAt_) Prune();
        jobs_[Key(components)] = id;
    }
    // Waits for a job writing `components` itself.
    void WaitFor(std::span<const std::string> components) {
        if (jobs_.empty()) return;
        WaitForKey(Key(components));
    }
    // Waits for jobs writing any of the folders `folders` walks through.
    void WaitAlong(std::span<const std::string> folders) {
        if (jobs_.empty()) return;
        std::string key;
        for (const std::string& folder : folders) {
            if (!key.empty()) key += '/';
            key += folder;
            WaitForKey(key);
        }
    }

private:
    static std::string Key(std::span<const std::string> components) {
        std::string key;
        for (const std::string& part : components) {
            if (!key.empty()) key += '/';
            key += part;
        }
        return key;
    }
    void WaitForKey(const std::string& key) {
        auto it = jobs_.find(key);
        if (it == jobs_.end()) return;
        pool_.Wait(it->second);
        jobs_.erase(it);
    }
    // Forgets the jobs that have ended.
    void Prune() {
        std::erase_if(jobs_, [&](const auto& item) { return pool_.EndedUpTo(item.second); });
        pruneAt_ = std::max<size_t>(kPruneAtLeast, 2 * jobs_.size());
    }

    static constexpr size_t kPruneAtLeast = 1024;
    files::WriterPool& pool_;
    std::unordered_map<std::string, files::WriterPool::JobId> jobs_;
    size_t pruneAt_ = kPruneAtLeast;
};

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
                   mode_t umask, Outcome& outcome, files::WriterPool& pool)
        : library_(library),
          options_(options),
          progress_(progress),
          umask_(umask),
          pool_(pool),
          reports_(pool, progress, outcome) {}

    // Nothing a writer still runs may outlive what it was given.
    ~TreeExtraction() {
        pool_.DropQueued();
        pool_.WaitAll();
    }
    TreeExtraction(const TreeExtraction&) = delete;
    TreeExtraction& operator=(const TreeExtraction&) = delete;

    // Stops once the disk is full, when nothing after can be written.
    void Extract(OpenArchive& archive, int rootFd, const std::string& shownFolder,
                 const std::vector<const refhost::Row*>& chosen, unsigned depth) {
        const auto archivePath = std::make_shared<const std::string>(archive.path);
        FolderCache folders;
        PendingPaths pending(pool_);
        files::FolderModes folderModes;
        for (const refhost::Row* row : chosen) {
            // A writer that found no room: the entries after would fail the same way.
            if (reports_.stopped() || writerFoundNoRoom_->load(std::memory_order_relaxed)) break;
            if (options_.recursive && entries_ >= options_.limits.maxEntries) {
                // Once, where it stopped: the levels above it stop too.
                if (!entriesCapped_) {
                    entriesCapped_ = true;
                    LimitHit(LimitMessage(NestLimit::kEntries, archive.path, options_.limits));
                }
                break;
            }
            ++entries_;
            std::vector<std::string> written;
            const Failure failure =
                ExtractBelow(archive, archivePath, rootFd, shownFolder, *row, folders, pending, folderModes, &written);
            if (failure) {
                reports_.Fail(failure);
                // No room left: the entries after this one would fail the same way.
                if (failure.code == kExitDiskFull) break;
                continue;
            }
            if (options_.recursive && !written.empty()) {
                // The inner archive's lines follow every line before it.
                reports_.Drain();
                if (reports_.stopped()) break;
                Enter(archive, *row, rootFd, shownFolder, written, depth);
            }
        }
        reports_.Drain();
        progress_.Clear();
        ApplyFolderModes(shownFolder, rootFd, folderModes);
    }

    bool stopped() const { return reports_.stopped(); }

private:
    // Writes `row` below the folder at `rootFd`, shown as `shownFolder`;
    // for a file written here and now (not by a writer), `written` gets its
    // path's components below that folder.
    Failure ExtractBelow(OpenArchive& archive, const std::shared_ptr<const std::string>& archivePath, int rootFd,
                         const std::string& shownFolder, const refhost::Row& row, FolderCache& cache,
                         PendingPaths& pending, files::FolderModes& folderModes, std::vector<std::string>* written) {
        std::string path = refhost::Utf16ToUtf8(row.path);
        refhost::EntryFacts facts;
        archive.entries.Facts(row.number - 1, &facts);
        if (facts.kind == refhost::EntryKind::kSymlink) {
            reports_.Warn(
                fmt::format("{}: skipped {}: symbolic links are not extracted", archive.path, EntryName(row)));
            return {};
        }
        // No fifo, device or socket is made; an entry that carries bytes is
        // a regular file whatever type it stores (7zz stores a fifo's for
        // what it reads from standard input).
        if (facts.kind == refhost::EntryKind::kOther && !HasData(row)) {
            reports_.Warn(fmt::format("{}: skipped {}: a fifo, device or socket without data is not made", archive.path,
                                      EntryName(row)));
            return {};
        }

        files::SafePath safe;
        std::string why;
        if (!files::MakeSafePath(path, &safe, &why))
            return {kExitRefused, fmt::format("{}: refused {}: {}", archive.path, EntryName(row), why)};
        for (const std::string& note : safe.notes)
            reports_.Warn(fmt::format("{}: {}: {}", archive.path, EntryName(row), note));

        const bool folder = facts.kind == refhost::EntryKind::kDirectory;
        const size_t parents = folder ? safe.components.size() : safe.components.size() - 1;
        const std::span<const std::string> parentFolders = std::span(safe.components).first(parents);
        const bool cached = cache.fd && cache.components.size() == parents &&
                            std::equal(cache.components.begin(), cache.components.end(), safe.components.begin());
        if (!cached) {
            // An earlier file still being written where a folder goes is
            // there first, as it would be without writers.
            pending.WaitAlong(parentFolders);
            files::FolderChain chain = files::OpenFolderChain(rootFd, parentFolders);
            if (!chain.fd) {
                cache.fd.reset();
                cache.components.clear();
                const int code = WalkExitCode(chain.status);
                if (code == kExitRefused)
                    return {code, fmt::format("{}: refused {}: {}", archive.path, EntryName(row), chain.why)};
                return {code, fmt::format("{}: cannot write {}: {}", archive.path, EntryName(row), chain.why)};
            }
            cache.fd = std::make_shared<const files::UniqueFd>(std::move(chain.fd));
            cache.components.assign(parentFolders.begin(), parentFolders.end());
            cache.lane = ++lanes_;
        }
        if (folder) {
            std::optional<mode_t> mode;
            if (facts.hasPermissions) mode = facts.permissions;
            std::optional<timespec> modified;
            if (row.stamp) modified = StampTime(archive, *row.stamp);
            if (mode || modified) folderModes.Add(safe.components, mode, modified);
            return {};
        }

        // An earlier entry of the same name is in place first.
        pending.WaitFor(safe.components);
        std::string shown = shownFolder;
        for (const std::string& part : safe.components) shown += "/" + part;
        // A file this run wrote is replaced by a later entry of its name,
        // as archivers give the later one; one there before needs --force.
        std::optional<Origin> writer;  // of the file under the name now
        if (const auto earlier = writtenFiles_.find(shown); earlier != writtenFiles_.end())
            writer = !*earlier->second.result ? earlier->second.origin : earlier->second.before;
        const bool rewrite = writer.has_value();
        if (rewrite) {
            reports_.Warn(fmt::format("{}: {} replaces {}, written earlier in this run from {}", archive.path,
                                      EntryName(row), shown,
                                      *writer->archivePath == archive.path
                                          ? fmt::format("entry {}", writer->number)
                                          : fmt::format("{}: entry {}", *writer->archivePath, writer->number)));
        }
        const Origin origin{archivePath, row.number};
        progress_.StartEntry(path);
        files::CommitTarget commit;
        commit.folderFd = cache.fd->get();
        commit.name = safe.components.back();
        commit.shown = shown;
        commit.replace = options_.force || rewrite;
        commit.mode = FileMode(facts);
        if (row.stamp) commit.modified = StampTime(archive, *row.stamp);

        if (!row.size || *row.size > kBufferedEntryMax) {
            // The writers have the small entries before this one meanwhile.
            pool_.Publish();
            Failure result = WriteEntryFile(archive, row, std::move(commit), progress_);
            if (!result) {
                writtenFiles_[shown] = {kWrittenHere, origin, writer};
                *written = std::move(safe.components);
            }
            return result;
        }

        FileJob job;
        job.folder = cache.fd;
        job.target = std::move(commit);
        job.bytes = std::make_unique<files::MemorySink>(static_cast<size_t>(*row.size));
        job.copyFailure = CopyEntryIntoMemory(archive, row, *job.bytes, progress_);
        job.archivePath = archivePath;
        job.number = row.number;
        job.path = std::move(path);
        // A file that may be an archive to enter is written here, after
        // everything before it, so that it is whole before it is opened.
        const std::span<const uint8_t> head = job.bytes->bytes().first(std::min<size_t>(8, job.bytes->bytes().size()));
        if (options_.recursive && !job.copyFailure && refhost::MayBeArchive(head.data(), head.size())) {
            reports_.Drain();
            Failure result = CommitFileJob(job);
            if (!result) {
                writtenFiles_[shown] = {kWrittenHere, origin, writer};
                *written = std::move(safe.components);
            }
            return result;
        }
        auto result = std::make_shared<Failure>();
        // Read once the job has ended: a later entry of the name waits for
        // it. Should it fail, the file is still the one `writer` wrote.
        writtenFiles_[shown] = {result, origin, writer};
        const uint64_t held = *row.size + kJobOverhead;
        const files::WriterPool::JobId id = pool_.Submit(
            cache.lane, held, [job = std::make_shared<FileJob>(std::move(job)), result, noRoom = writerFoundNoRoom_] {
                *result = CommitFileJob(*job);
                if (result->code == kExitDiskFull) noRoom->store(true, std::memory_order_relaxed);
            });
        pending.Add(safe.components, id);
        reports_.Expect(id, std::move(result));
        return {};
    }

    // Sets the folder entries' permission bits and times once their
    // contents are written.
    void ApplyFolderModes(const std::string& folder, int rootFd, files::FolderModes& modes) {
        for (const files::FolderModeFailure& failure : modes.Apply(rootFd, umask_)) {
            std::string shown = folder;
            for (const std::string& part : failure.folder) shown += "/" + part;
            reports_.Fail({WalkExitCode(failure.status), fmt::format("{}: {}", shown, failure.why)});
        }
    }

    void LimitHit(const std::string& message) { reports_.Warn(message, kExitLimit); }

    // The file just written at `written` below `rootFd`: when it is an
    // archive the filter reads, its entries below NAME.d beside it.
    void Enter(OpenArchive& holder, const refhost::Row& row, int rootFd, const std::string& shownFolder,
               const std::vector<std::string>& written, unsigned depth) {
        std::string shown = shownFolder;
        for (const std::string& part : written) shown += "/" + part;
        const std::span<const std::string> parents = std::span(written).first(written.size() - 1);
        files::FolderChain chain = files::OpenFolderChain(rootFd, parents);
        if (!chain.fd) return;  // the file's own folder was just walked; nothing to enter
        OpenArchive inner;
        inner.path = holder.path + " > " + refhost::Utf16ToUtf8(row.path);
        const int fd = ::openat(chain.fd.get(), written.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        inner.file = refhost::AdoptFileStream(fd, shown);
        uint8_t head[8] = {};
        uint32_t got = 0;
        inner.file->IORead(inner.file.get(), head, sizeof head, &got);
        if (!refhost::MayBeArchive(head, got)) return;
        const refhost::FileIdentity identity = refhost::IdentifyFile(inner.file.get());
        if (identity.fileId == 0) return;

        const std::string shownInner = Printable(shown);
        if (depth + 1 > options_.limits.maxDepth) {
            LimitHit(LimitMessage(NestLimit::kDepth, inner.path, options_.limits));
            return;
        }
        uint64_t size = 0;
        inner.file->IOSeek64(inner.file.get(), HOSTIO_SEEK_END, 0);
        inner.file->IOTell64(inner.file.get(), &size);
        if (size > options_.limits.maxHeldBytes - std::min(heldBytes_, options_.limits.maxHeldBytes)) {
            LimitHit(LimitMessage(NestLimit::kHeldBytes, inner.path, options_.limits));
            return;
        }
        heldBytes_ += size;
        if (RepeatsAnAncestor(holder, inner.file.get(), size)) {
            LimitHit(LimitMessage(NestLimit::kRepeat, inner.path, options_.limits));
            return;
        }
        Failure failure = CheckLoneFirstVolume(inner);
        if (!failure) failure = OpenIdentified(library_, std::nullopt, identity, &inner);
        std::vector<refhost::Row> rows;
        if (!failure) failure = CollectRows(inner, &rows);
        if (failure) {
            reports_.Fail(failure);
            return;
        }
        // NAME.d beside the file, made as any folder of an entry is.
        std::vector<std::string> folder(written.begin(), written.end());
        folder.back() += ".d";
        files::FolderChain target = files::OpenFolderChain(rootFd, folder);
        if (!target.fd) {
            const int code = WalkExitCode(target.status);
            reports_.Fail(
                {code, fmt::format("{}: {} {}.d: {}", Printable(holder.path),
                                   code == kExitRefused ? "refused" : "cannot write", shownInner, target.why)});
            return;
        }
        std::vector<const refhost::Row*> chosen;
        for (const refhost::Row& r : rows) chosen.push_back(&r);
        ancestors_.push_back({holder.file.get(), std::nullopt});
        Extract(inner, target.fd.get(), shown + ".d", chosen, depth + 1);
        ancestors_.pop_back();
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

    // The entry of this run that wrote a file.
    struct Origin {
        std::shared_ptr<const std::string> archivePath;
        uint32_t number = 0;
    };
    // A file an entry of this run wrote, or a writer writes.
    struct WrittenFile {
        std::shared_ptr<const Failure> result;  // none: written
        Origin origin;
        std::optional<Origin> before;  // the writer of the file it replaces, if this run's
    };
    // The outcome of a file written on this thread: none failed.
    inline static const std::shared_ptr<const Failure> kWrittenHere = std::make_shared<const Failure>();

    const refhost::FilterLibrary& library_;
    const ExtractOptions& options_;
    Progress& progress_;
    const mode_t umask_;
    files::WriterPool& pool_;
    OrderedReports reports_;
    // Set by a writer whose file found no room, so that no more entries
    // are read before its failure is printed.
    std::shared_ptr<std::atomic<bool>> writerFoundNoRoom_ = std::make_shared<std::atomic<bool>>(false);
    uint64_t lanes_ = 0;
    uint64_t entries_ = 0;
    bool entriesCapped_ = false;
    uint64_t heldBytes_ = 0;
    std::vector<Ancestor> ancestors_;
    // By the path messages name them by, which tells the folders of
    // nested archives apart.
    std::unordered_map<std::string, WrittenFile> writtenFiles_;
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
    tree.Extract(archive, root.get(), options.folder, chosen, 0);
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
