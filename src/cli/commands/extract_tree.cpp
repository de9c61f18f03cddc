#include "cli/commands/extract_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "cli/commands/entry_copy.h"
#include "cli/files/file_commit.h"
#include "cli/files/folder_walk.h"
#include "cli/files/memory_sink.h"
#include "cli/files/no_room.h"
#include "cli/files/safe_path.h"
#include "platform/file_system.h"
#include "refhost/formats/file_identity.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

// Entries of a known size up to this are copied into memory and written by
// a writer thread; larger ones, and those whose size is not known, are
// written as the filter copies them.
constexpr uint64_t kBufferedEntryMax = uint64_t{1} << 20;
// What an entry waiting for a writer costs beyond its bytes.
constexpr uint64_t kJobOverhead = 512;

int WalkExitCode(files::WalkStatus status) {
    switch (status) {
        case files::WalkStatus::kOpen: return kExitOk;
        case files::WalkStatus::kNotAFolder: return kExitRefused;
        case files::WalkStatus::kDiskFull: return kExitDiskFull;
        case files::WalkStatus::kFailed: return kExitWriteFailed;
    }
    return kExitFailure;
}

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
        const int64_t n = platform::Write(fd, bytes.data(), bytes.size());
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
                                platform::ErrorText(error))};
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
}  // namespace

TreeExtraction::TreeExtraction(const refhost::FilterLibrary& library, const ExtractOptions& options, Progress& progress,
                               mode_t umask, Outcome& outcome, files::WriterPool& pool)
    : library_(library),
      options_(options),
      limits_(options.limits),
      progress_(progress),
      umask_(umask),
      pool_(pool),
      reports_(pool, progress, outcome) {
    if (!options.recursive) limits_.maxEntries = UINT64_MAX;
}

TreeExtraction::~TreeExtraction() {
    pool_.DropQueued();
    pool_.WaitAll();
}

void TreeExtraction::Extract(OpenArchive& archive, int rootFd, const std::string& shownFolder,
                             const std::vector<const refhost::Row*>& chosen) {
    levels_.push_back(std::make_unique<Level>(pool_, rootFd, shownFolder, archive.path));
    NestedWalk walk(library_, limits_, *this);
    walk.Walk(archive, chosen);
    Finish(*levels_.back());
    levels_.pop_back();
}

bool TreeExtraction::Stopped() const {
    // A writer that found no room: the entries after would fail the same way.
    return levels_.back()->diskFull || reports_.stopped() || writerFoundNoRoom_->load(std::memory_order_relaxed);
}

std::optional<InnerBytes> TreeExtraction::Entry(OpenArchive& archive, const refhost::Row& row,
                                                const std::vector<std::string>&) {
    Level& level = *levels_.back();
    std::vector<std::string> written;
    const Failure failure = ExtractBelow(archive, level, row, &written);
    if (failure) {
        reports_.Fail(failure);
        // No room left: the entries after this one would fail the same way.
        if (failure.code == kExitDiskFull) level.diskFull = true;
        return std::nullopt;
    }
    if (!options_.recursive || written.empty()) return std::nullopt;
    // The inner archive's lines follow every line before it.
    reports_.Drain();
    if (reports_.stopped()) return std::nullopt;
    return OpenWritten(level, std::move(written));
}

std::optional<InnerBytes> TreeExtraction::OpenWritten(Level& level, std::vector<std::string> written) {
    std::string shown = level.shownFolder;
    for (const std::string& part : written) shown += "/" + part;
    const std::span<const std::string> parents = std::span(written).first(written.size() - 1);
    files::FolderChain chain = files::OpenFolderChain(level.rootFd, parents);
    if (!chain.fd) return std::nullopt;  // the file's own folder was just walked; nothing to enter
    files::UniqueFd file(platform::OpenForReading(chain.fd.get(), written.back().c_str(), false));
    if (!file || !platform::MakeBlocking(file.get())) return std::nullopt;
    const int fd = file.release();
    InnerBytes bytes;
    bytes.stream = refhost::AdoptFileStream(fd, shown);
    uint8_t head[8] = {};
    uint32_t got = 0;
    bytes.stream->IORead(bytes.stream.get(), head, sizeof head, &got);
    if (!refhost::MayBeArchive(head, got)) return std::nullopt;
    bytes.stream->IOSeek64(bytes.stream.get(), HOSTIO_SEEK_END, 0);
    bytes.stream->IOTell64(bytes.stream.get(), &bytes.size);
    level.written = std::move(written);
    level.writtenShown = std::move(shown);
    return bytes;
}

bool TreeExtraction::Descend(const OpenArchive& holder, const OpenArchive& inner) {
    const Level& level = *levels_.back();
    // NAME.d beside the file, made as any folder of an entry is.
    std::vector<std::string> folder = level.written;
    folder.back() += ".d";
    files::FolderChain target = files::OpenFolderChain(level.rootFd, folder);
    if (!target.fd) {
        const int code = WalkExitCode(target.status);
        reports_.Fail({code, fmt::format("{}: {} {}.d: {}", Printable(holder.path),
                                         code == kExitRefused ? "refused" : "cannot write",
                                         Printable(level.writtenShown), target.why)});
        return false;
    }
    auto below = std::make_unique<Level>(pool_, target.fd.get(), level.writtenShown + ".d", inner.path);
    below->ownFd = std::move(target.fd);
    levels_.push_back(std::move(below));
    return true;
}

void TreeExtraction::Ascend() {
    Finish(*levels_.back());
    levels_.pop_back();
}

void TreeExtraction::Finish(Level& level) {
    reports_.Drain();
    progress_.Clear();
    ApplyFolderModes(level.shownFolder, level.rootFd, level.folderModes);
}

void TreeExtraction::Failed(const Failure& failure, const std::vector<std::string>&) { reports_.Fail(failure); }

void TreeExtraction::LimitHit(const std::string& message, const std::vector<std::string>&) {
    reports_.Warn(message, kExitLimit);
}

Failure TreeExtraction::ExtractBelow(OpenArchive& archive, Level& level, const refhost::Row& row,
                                     std::vector<std::string>* written) {
    const std::shared_ptr<const std::string>& archivePath = level.archivePath;
    const int rootFd = level.rootFd;
    const std::string& shownFolder = level.shownFolder;
    FolderCache& cache = level.folders;
    PendingPaths& pending = level.pending;
    files::FolderModes& folderModes = level.folderModes;
    std::string path = refhost::Utf16ToUtf8(row.path);
    refhost::EntryFacts facts;
    archive.entries.Facts(row.number - 1, &facts);
    if (facts.kind == refhost::EntryKind::kSymlink) {
        reports_.Warn(fmt::format("{}: skipped {}: symbolic links are not extracted", archive.path, EntryName(row)));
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
    for (const std::string& component : safe.components) {
        const std::string refusal = platform::WhyNoFileMayBeNamed(component);
        if (!refusal.empty())
            return {kExitRefused, fmt::format("{}: refused {}: {}", archive.path, EntryName(row), refusal)};
    }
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
        reports_.Warn(fmt::format(
            "{}: {} replaces {}, written earlier in this run from {}", archive.path, EntryName(row), shown,
            *writer->archivePath == archive.path ? fmt::format("entry {}", writer->number)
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

void TreeExtraction::ApplyFolderModes(const std::string& folder, int rootFd, files::FolderModes& modes) {
    for (const files::FolderModeFailure& failure : modes.Apply(rootFd, umask_)) {
        std::string shown = folder;
        for (const std::string& part : failure.folder) shown += "/" + part;
        reports_.Fail({WalkExitCode(failure.status), fmt::format("{}: {}", shown, failure.why)});
    }
}

}  // namespace cli
