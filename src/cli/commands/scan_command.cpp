// arcfilter scan: every archive below a folder, or in a list of files,
// listed through the filter in parallel, one filter instance per archive on
// its worker thread. Results go out in the files' order, each file's lines
// together.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/commands/archive_access.h"
#include "cli/commands/commands.h"
#include "cli/commands/listing_output.h"
#include "cli/nesting/nested_listing.h"
#include "platform/file_system.h"
#include "platform/terminal.h"
#include "platform/utf8_path.h"
#include "refhost/formats/file_identity.h"
#include "refhost/text/utf.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// A file to scan, or a place the walk could not look into.
struct ScanItem {
    std::string path;
    Failure failure;  // set when the walk could not read it
};

struct ScanResult {
    bool archive = false;  // an archive the filter reads
    uint64_t entries = 0;  // all levels, with --recursive
    uint64_t bytes = 0;
    Failure failure;
    std::string lines;   // the file's --json lines
    NestedTotals inner;  // archives inside it, with --recursive; their failures are reported already
};

int NotFoundOr(bool notFound) { return notFound ? kExitNotFound : kExitFailure; }

int CodeOf(const std::error_code& error) {
    return NotFoundOr(error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory);
}

int CodeOfErrno(int error) { return NotFoundOr(error == ENOENT || error == ENOTDIR); }

// The regular files below `folder`, sorted, links not followed. A folder
// that cannot be read (no permission, a path longer than the system takes)
// and a name whose type cannot be told are items that failed.
std::vector<ScanItem> WalkFolder(const std::string& folder, Failure* failure) {
    std::vector<ScanItem> items;
    std::vector<fs::path> folders{platform::PathOfUtf8(folder)};
    bool top = true;
    while (!folders.empty()) {
        const fs::path current = std::move(folders.back());
        folders.pop_back();
        std::error_code error;
        fs::directory_iterator it(current, error);
        if (error) {
            if (top) {
                *failure = {CodeOf(error), fmt::format("{}: cannot scan: {}", folder, error.message())};
                return {};
            }
            items.push_back({platform::Utf8OfPath(current),
                             {CodeOf(error), fmt::format("{}: cannot read the folder: {}",
                                                         platform::Utf8OfPath(current), error.message())}});
            continue;
        }
        top = false;
        // The type comes from the folder itself where the file system
        // records it, so the walk, which the workers wait for, costs no
        // stat per file.
        for (const fs::directory_iterator end; it != end; it.increment(error)) {
            const fs::directory_entry& entry = *it;
            std::error_code typeError;
            bool folderEntry = false, regular = false;
            if (!entry.is_symlink(typeError) && !typeError) {
                folderEntry = entry.is_directory(typeError);
                if (!folderEntry && !typeError) regular = entry.is_regular_file(typeError);
            }
            if (typeError) {
                items.push_back(
                    {platform::Utf8OfPath(entry.path()),
                     {CodeOf(typeError), fmt::format("{}: cannot tell what it is: {}",
                                                     platform::Utf8OfPath(entry.path()), typeError.message())}});
            } else if (folderEntry) {
                // Where the folder's type says nothing of links (a Windows
                // reparse point reads as the folder it leads to), the name
                // itself is asked; a link is not followed.
                platform::FileInfo info;
                const std::string path = platform::Utf8OfPath(entry.path());
                if (platform::InfoAt(platform::kCurrentFolder, path.c_str(), false, &info) &&
                    info.kind == platform::Kind::kLink)
                    continue;
                folders.push_back(entry.path());
            } else if (regular && !FirstVolumeOf(platform::Utf8OfPath(entry.path()))) {
                // A later volume of a split set is read with its first.
                items.push_back({platform::Utf8OfPath(entry.path()), {}});
            }
        }
        if (error) {
            items.push_back({platform::Utf8OfPath(current),
                             {CodeOf(error), fmt::format("{}: cannot read the folder: {}",
                                                         platform::Utf8OfPath(current), error.message())}});
        }
    }
    std::sort(items.begin(), items.end(), [](const ScanItem& a, const ScanItem& b) { return a.path < b.path; });
    return items;
}

// The files named in `list` ("-": standard input), one path a line, in
// the list's order; empty lines are passed over.
std::vector<ScanItem> ReadFileList(const std::string& list, Failure* failure) {
    const bool standardInput = list == "-";
    const std::string shown = standardInput ? "standard input" : list;
    const int fd = standardInput ? platform::StandardInput() : platform::OpenToRead(list);
    std::string text;
    int error = fd < 0 ? errno : 0;
    for (char buffer[65536]; error == 0;) {
        const int64_t n = platform::Read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (fd >= 0 && !standardInput) platform::Close(fd);
    if (error != 0) {
        *failure = {CodeOfErrno(error),
                    fmt::format("{}: cannot read the list of files: {}", shown, platform::ErrorText(error))};
        return {};
    }
    std::vector<ScanItem> items;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) items.push_back({text.substr(start, end - start), {}});
        start = end + 1;
    }
    return items;
}

// A listed file is looked at before it is opened: a folder, a fifo or a
// device named in the list is a failure, and opening a fifo would block.
Failure CheckListedFile(const std::string& path) {
    platform::FileInfo info;
    if (!platform::InfoAt(platform::kCurrentFolder, path.c_str(), true, &info))
        return {CodeOfErrno(errno), fmt::format("{}: cannot open: {}", path, platform::ErrorText(errno))};
    if (info.kind == platform::Kind::kFolder)
        return {kExitFailure, fmt::format("{}: cannot scan: is a folder, not a file", path)};
    if (info.kind != platform::Kind::kFile)
        return {kExitFailure, fmt::format("{}: cannot scan: not a regular file", path)};
    return {};
}

// Lists one file. A file that is no archive the filter reads is passed
// over; one that cannot be opened is a failure. The file is opened and its
// signature read once, for both questions.
ScanResult ScanOne(const refhost::FilterLibrary& library, const ScanItem& item, const ScanOptions& options) {
    ScanResult result;
    const std::string& path = item.path;
    result.failure = item.failure;
    if (!result.failure && !options.filesFrom.empty()) result.failure = CheckListedFile(path);
    if (result.failure) return result;

    OpenArchive archive;
    result.failure = OpenFile(path, &archive);
    if (result.failure) return result;
    const refhost::FileIdentity identity = refhost::IdentifyFile(archive.file.get());
    if (identity.fileId == 0) return result;

    result.archive = true;
    result.failure = OpenIdentified(library, std::nullopt, identity, &archive);
    if (result.failure) return result;
    std::string rowPath;
    const auto count = [&](const refhost::Row& row, const std::vector<std::string>* container) {
        ++result.entries;
        result.bytes += row.size.value_or(0);
        if (options.json) {
            rowPath.clear();
            refhost::AppendUtf16AsUtf8(row.path, &rowPath);
            AppendJsonRow(result.lines, path, row, rowPath, &path, container);
        }
    };
    if (options.recursive) {
        const auto failed = [&](const Failure& failure, const std::vector<std::string>& chain) {
            if (options.json) AppendJsonFailure(result.lines, path, failure, &chain);
        };
        result.failure = ListNested(
            library, archive, options.limits,
            [&](const refhost::Row& row, const std::vector<std::string>& container) { count(row, &container); },
            &result.inner, {}, failed);
    } else {
        result.failure = ListRows(archive, [&](const refhost::Row& row) {
            count(row, nullptr);
            return true;
        });
    }
    return result;
}

// Hands out the items to the workers and writes their results in the
// items' order. A worker does not run further ahead of the writing than a
// window of items, so results waiting for a slow file stay few.
class OrderedScan {
public:
    OrderedScan(const std::vector<ScanItem>& items, const ScanOptions& options)
        : items_(items),
          options_(options),
          window_(std::max<size_t>(64, size_t{options.jobs} * 16)),
          interactive_(platform::IsTerminal(platform::StandardStream::kOutput)) {}

    // The next item to scan; none when every item is taken or output failed.
    std::optional<size_t> Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stopped_ || next_ >= items_.size() || next_ < written_ + window_; });
        if (stopped_ || next_ >= items_.size()) return std::nullopt;
        return next_++;
    }

    void Done(size_t index, ScanResult result) {
        const std::lock_guard<std::mutex> lock(mutex_);
        waiting_.emplace(index, std::move(result));
        for (auto it = waiting_.begin(); it != waiting_.end() && it->first == written_; it = waiting_.erase(it)) {
            Write(items_[written_], it->second);
            ++written_;
        }
        ready_.notify_all();
    }

    // After the workers: the summary, unless in --json mode, and the exit code.
    int Finish() {
        if (!options_.json && !output_.failed()) {
            fmt::format_to(std::back_inserter(output_.text()), "archives: {}\nentries: {}\nbytes: {}\nfailures: {}\n",
                           archives_, entries_, bytes_, failures_);
        }
        output_.Flush(true);
        if (output_.failed()) {
            Report(output_.failure());
            outcome_.Add(output_.failure());
        }
        return outcome_.code();
    }

private:
    void Write(const ScanItem& item, ScanResult& result) {
        if (stopped_) return;
        if (result.archive) ++archives_;
        archives_ += result.inner.archives;
        failures_ += result.inner.failures;
        outcome_.Add({result.inner.exitCode, ""});
        entries_ += result.entries;
        bytes_ += result.bytes;
        std::string& text = output_.text();
        if (options_.json) {
            text += result.lines;
            if (result.failure) AppendJsonFailure(text, item.path, result.failure);
        } else if (options_.verbose && (result.archive || result.failure)) {
            fmt::format_to(
                std::back_inserter(text), "{}: {}\n", Printable(item.path),
                result.failure ? "failed" : fmt::format("{} entries, {} bytes", result.entries, result.bytes));
        }
        if (result.failure) {
            ++failures_;
            outcome_.Add(result.failure);
            // What was printed before it goes out before the failure is named.
            output_.Flush(true);
            Report(result.failure);
        } else {
            output_.Flush(interactive_);
        }
        // Nothing more can be shown, so the run ends here.
        if (output_.failed()) stopped_ = true;
    }

    const std::vector<ScanItem>& items_;
    const ScanOptions& options_;
    const size_t window_;
    const bool interactive_;
    std::mutex mutex_;
    std::condition_variable ready_;
    size_t next_ = 0;
    size_t written_ = 0;
    bool stopped_ = false;
    std::map<size_t, ScanResult> waiting_;
    BlockOutput output_;
    Outcome outcome_;
    uint64_t archives_ = 0, entries_ = 0, bytes_ = 0, failures_ = 0;
};

}  // namespace

int RunScan(const refhost::FilterLibrary& library, const ScanOptions& options) {
    Failure failure;
    const std::vector<ScanItem> items =
        options.filesFrom.empty() ? WalkFolder(options.folder, &failure) : ReadFileList(options.filesFrom, &failure);
    if (failure) {
        Report(failure);
        return failure.code;
    }

    OrderedScan scan(items, options);
    auto worker = [&] {
        while (const std::optional<size_t> index = scan.Take())
            scan.Done(*index, ScanOne(library, items[*index], options));
    };
    const unsigned jobs = std::max(1u, std::min<unsigned>(options.jobs, static_cast<unsigned>(items.size())));
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs; ++j) threads.emplace_back(worker);
    worker();
    for (std::thread& thread : threads) thread.join();
    return scan.Finish();
}

}  // namespace cli
