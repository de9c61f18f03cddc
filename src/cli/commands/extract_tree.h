// Extraction below a folder (see TreeExtraction): what `extract -d` does
// with the entries chosen, and with --recursive with the archives inside
// them, through the nested walk.
//
// Below a folder, the filter copies one entry at a time on this thread, as
// its protocol has it. A small entry is copied into memory and handed to a
// writer thread, which puts the file in place while the next entries are
// read; a large one is written here as it is read. What is printed, the
// exit code and what ends up on disk are those of a run that writes every
// file in turn: messages wait for the entries before them, an entry waits
// for an earlier one still being written under its name or where its
// folders go, and the first failure for want of room stops the run.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/commands/ordered_reports.h"
#include "cli/commands/pending_paths.h"
#include "cli/commands/progress.h"
#include "cli/files/folder_modes.h"
#include "cli/files/unique_fd.h"
#include "cli/files/writer_pool.h"
#include "cli/nesting/nested_walk.h"

namespace cli {

// The bytes that entries waiting for a writer hold in all; the filter's
// copy waits while they would pass it.
constexpr uint64_t kQueuedBytes = uint64_t{32} << 20;

// The folder the last entry went into, kept open for the next entry in the
// same folder: walking the chain again, an open and a close per component,
// costs more than writing a small file. The writers' jobs in it share the
// descriptor, and a lane of the writer pool is the folder's.
struct FolderCache {
    std::vector<std::string> components;
    std::shared_ptr<const files::UniqueFd> fd;
    uint64_t lane = 0;
};

// Extraction below a folder, entry by entry in archive order; with
// --recursive, an entry written that is an archive the filter reads has its
// own entries extracted below NAME.d beside it, at every level, under the
// limits of the nested walk.
class TreeExtraction : public NestVisitor {
public:
    TreeExtraction(const refhost::FilterLibrary& library, const ExtractOptions& options, Progress& progress,
                   mode_t umask, Outcome& outcome, files::WriterPool& pool);

    // Nothing a writer still runs may outlive what it was given.
    ~TreeExtraction() override;
    TreeExtraction(const TreeExtraction&) = delete;
    TreeExtraction& operator=(const TreeExtraction&) = delete;

    // Extracts the entries `chosen` of `archive` below the folder at
    // `rootFd`, shown as `shownFolder`. Stops once the disk is full, when
    // nothing after can be written.
    void Extract(OpenArchive& archive, int rootFd, const std::string& shownFolder,
                 const std::vector<const refhost::Row*>& chosen);

    bool Stopped() const override;
    std::optional<InnerBytes> Entry(OpenArchive& archive, const refhost::Row& row,
                                    const std::vector<std::string>& container) override;
    bool WalksRowsOfAFailedListing() const override { return false; }
    bool Descend(const OpenArchive& holder, const OpenArchive& inner) override;
    void Ascend() override;
    void Failed(const Failure& failure, const std::vector<std::string>& chain) override;
    void LimitHit(const std::string& message, const std::vector<std::string>& chain) override;

private:
    // One archive's extraction below its folder: the top-level one's below
    // the -d folder, an inner one's below NAME.d.
    struct Level {
        Level(files::WriterPool& pool, int root, std::string shown, const std::string& archive)
            : rootFd(root),
              shownFolder(std::move(shown)),
              archivePath(std::make_shared<const std::string>(archive)),
              pending(pool) {}
        files::UniqueFd ownFd;  // the NAME.d folder, for an inner archive
        int rootFd;
        std::string shownFolder;
        std::shared_ptr<const std::string> archivePath;
        FolderCache folders;
        PendingPaths pending;
        files::FolderModes folderModes;
        bool diskFull = false;  // an entry found no room: the entries after it would fail the same way
        // The file written last, which the walk may enter: its components
        // below the folder, and its path as messages show it.
        std::vector<std::string> written;
        std::string writtenShown;
    };

    // Writes `row` below the level's folder; for a file written here and
    // now (not by a writer), `written` gets its path's components below
    // that folder.
    Failure ExtractBelow(OpenArchive& archive, Level& level, const refhost::Row& row,
                         std::vector<std::string>* written);
    // The file just written at `written` below the level's folder, when it
    // may be an archive the filter reads.
    std::optional<InnerBytes> OpenWritten(Level& level, std::vector<std::string> written);
    // Sets the folder entries' permission bits and times once their
    // contents are written.
    void ApplyFolderModes(const std::string& folder, int rootFd, files::FolderModes& modes);
    // The end of a level: its lines out, its folders' modes set.
    void Finish(Level& level);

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
    // The walk's limits: without --recursive, no limit on the entries.
    NestLimits limits_;
    Progress& progress_;
    const mode_t umask_;
    files::WriterPool& pool_;
    OrderedReports reports_;
    // Set by a writer whose file found no room, so that no more entries
    // are read before its failure is printed.
    std::shared_ptr<std::atomic<bool>> writerFoundNoRoom_ = std::make_shared<std::atomic<bool>>(false);
    uint64_t lanes_ = 0;
    // The archives being extracted, the top-level one first.
    std::vector<std::unique_ptr<Level>> levels_;
    // By the path messages name them by, which tells the folders of
    // nested archives apart.
    std::unordered_map<std::string, WrittenFile> writtenFiles_;
};

}  // namespace cli
