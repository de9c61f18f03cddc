// arcfilter extract: one entry to a file or standard output, or several
// below a folder. Every file is written under a temporary name and renamed
// into place once complete, so a failure leaves nothing under the final
// name; nothing is written outside the target folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>

#include "cli/archive_access.h"
#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/safe_path.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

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

timespec StampTime(uint32_t stamp) {
    const refhost::DosDateTime t = refhost::DecodeDosStamp(stamp);
    struct tm fields{};
    fields.tm_year = static_cast<int>(t.year) - 1900;
    fields.tm_mon = static_cast<int>(t.month) - 1;
    fields.tm_mday = static_cast<int>(t.day);
    fields.tm_hour = static_cast<int>(t.hour);
    fields.tm_min = static_cast<int>(t.minute);
    fields.tm_sec = static_cast<int>(t.second);
    return {timegm(&fields), 0};
}

std::string TempName() {
    static std::mt19937_64 random{std::random_device{}()};
    return fmt::format(".arcfilter-{:016x}.tmp", random());
}

int ExitForErrno(int error) { return error == ENOSPC || error == EDQUOT ? kExitDiskFull : kExitWriteFailed; }

// A file without a name in the folder at `dirFd` (O_TMPFILE), or -1 where
// the file system or the kernel has none, or where /proc, through which it
// gets its name, is missing. A file that never got its name vanishes with
// its descriptor, even when the process is killed.
int OpenUnnamed(int dirFd) {
    static const bool haveProc = ::access("/proc/self/fd", X_OK) == 0;
    if (!haveProc) return -1;
    return ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
}

// Writes `name` in the folder at `dirFd` through a temporary file: `fill`
// writes the bytes; the file takes its final name only when all went well.
// A new name is given by linking an unnamed file into place; a file that
// replaces another (--force), or a folder whose file system has no unnamed
// files, goes through a temporary name and a rename.
template <typename Fill>
Failure WriteFile(int dirFd, const std::string& name, const std::string& shown, bool force,
                  std::optional<uint32_t> stamp, Fill&& fill) {
    struct stat existing{};
    const bool exists = ::fstatat(dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
        if (S_ISDIR(existing.st_mode)) return {kExitRefused, fmt::format("{}: a folder is in the way", shown)};
        if (!force) return {kExitRefused, fmt::format("{}: exists; use --force to replace it", shown)};
    }
    const Failure taken{kExitRefused, fmt::format("{}: exists; use --force to replace it", shown)};

    std::string temp;
    Fd fd(exists ? -1 : OpenUnnamed(dirFd));
    const bool unnamed = fd.get() >= 0;
    for (int attempt = 0; !unnamed && attempt < 16 && fd.get() < 0; ++attempt) {
        temp = TempName();
        fd.reset(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0 && errno != EEXIST) break;
    }
    if (fd.get() < 0) {
        return {ExitForErrno(errno), fmt::format("{}: cannot create a file: {}", shown, std::strerror(errno))};
    }

    Failure failure = fill(fd.get());
    if (!failure && stamp) {
        const timespec times[2] = {{0, UTIME_OMIT}, StampTime(*stamp)};
        ::futimens(fd.get(), times);
    }
    if (unnamed) {
        if (!failure) {
            const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
            if (::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                failure = errno == EEXIST ? taken
                                          : Failure{ExitForErrno(errno), fmt::format("{}: cannot give the file its "
                                                                                     "name: {}",
                                                                                     shown, std::strerror(errno))};
            } else if (::close(fd.release()) != 0) {
                failure = {ExitForErrno(errno), fmt::format("{}: cannot finish writing: {}", shown, std::strerror(errno))};
                ::unlinkat(dirFd, name.c_str(), 0);
            }
        }
        return failure;
    }

    if (!failure && ::close(fd.release()) != 0) {
        failure = {ExitForErrno(errno), fmt::format("{}: cannot finish writing: {}", shown, std::strerror(errno))};
    }
    if (!failure) {
        const unsigned flags = force ? 0u : static_cast<unsigned>(RENAME_NOREPLACE);
        if (::renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), flags) != 0) {
            failure = errno == EEXIST ? taken
                                      : Failure{kExitWriteFailed, fmt::format("{}: cannot rename into place: {}", shown,
                                                                              std::strerror(errno))};
        }
    }
    if (failure) {
        fd.reset();
        ::unlinkat(dirFd, temp.c_str(), 0);
    }
    return failure;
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
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return {kExitNotFound, fmt::format("{}: cannot open folder: {}", folder, std::strerror(errno))};
    progress.StartEntry(refhost::Utf16ToUtf8(row.path));
    return WriteFile(dir.get(), name, options.output, options.force, row.stamp,
                     [&](int fd) { return CopyEntry(archive, row, fd, progress); });
}

// The folder the last entry went into, kept open for the next entry in the
// same folder: walking the chain again, an open and a close per component,
// costs more than writing a small file.
struct FolderCache {
    std::vector<std::string> components;
    Fd fd;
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

    SafePath safe;
    std::string why;
    if (!MakeSafePath(path, &safe, &why))
        return {kExitRefused, fmt::format("{}: refused {}: {}", archive.path, EntryName(row), why)};
    for (const std::string& note : safe.notes) Warn(fmt::format("{}: {}: {}", archive.path, EntryName(row), note));

    const bool folder = facts.kind == refhost::EntryKind::kDirectory;
    const size_t parents = folder ? safe.components.size() : safe.components.size() - 1;
    const bool cached = cache.fd.get() >= 0 && cache.components.size() == parents &&
                        std::equal(cache.components.begin(), cache.components.end(), safe.components.begin());
    if (!cached) {
        cache.fd.reset(OpenFolderChain(rootFd, safe.components, parents, &why));
        if (cache.fd.get() < 0) {
            cache.components.clear();
            return {kExitRefused, fmt::format("{}: refused {}: {}", archive.path, EntryName(row), why)};
        }
        cache.components.assign(safe.components.begin(), safe.components.begin() + static_cast<ptrdiff_t>(parents));
    }
    if (folder) return {};

    std::string shown = options.folder;
    for (const std::string& part : safe.components) shown += "/" + part;
    progress.StartEntry(path);
    return WriteFile(cache.fd.get(), safe.components.back(), Printable(shown), options.force, row.stamp,
                     [&](int fd) { return CopyEntry(archive, row, fd, progress); });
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
    Fd root(::open(options.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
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
