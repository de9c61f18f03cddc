// arcfilter scan: every archive below a folder, listed through the filter in
// parallel, one filter instance per archive on its worker thread.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/archive_access.h"
#include "cli/commands.h"
#include "refhost/formats/file_identity.h"

namespace cli {

namespace {

struct ScanResult {
    uint64_t entries = 0;
    uint64_t bytes = 0;
    Failure failure;
};

std::vector<std::string> Candidates(const std::string& folder, Failure* failure) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    if (error) {
        *failure = {kExitNotFound, fmt::format("{}: cannot scan: {}", folder, error.message())};
        return files;
    }
    // Links are not followed: the walk stays inside the folder. The type
    // comes from the directory itself where the file system records it, so
    // the walk, which the workers wait for, costs no stat per file.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const fs::directory_entry& entry = *it;
        std::error_code typeError;
        if (!entry.is_symlink(typeError) && !typeError && entry.is_regular_file(typeError) && !typeError)
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Lists one file; nothing when it is not an archive (or cannot be read).
// The file is opened and its signature read once, for both questions.
std::optional<ScanResult> ScanOne(const refhost::FilterLibrary& library, const std::string& path) {
    OpenArchive archive;
    archive.path = path;
    std::string error;
    archive.file = refhost::OpenFileStream(path, &error);
    if (!archive.file) return std::nullopt;
    const refhost::FileIdentity identity = refhost::IdentifyFile(archive.file.get());
    if (identity.fileId == 0) return std::nullopt;

    ScanResult result;
    result.failure = OpenIdentified(library, std::nullopt, identity, &archive);
    if (result.failure) return result;
    result.failure = ListRows(archive, [&result](const refhost::Row& row) {
        ++result.entries;
        result.bytes += row.size.value_or(0);
        return true;
    });
    return result;
}

}  // namespace

int RunScan(const refhost::FilterLibrary& library, const ScanOptions& options) {
    Failure failure;
    const std::vector<std::string> files = Candidates(options.folder, &failure);
    if (failure) {
        Report(failure);
        return failure.code;
    }

    std::vector<std::optional<ScanResult>> results(files.size());
    std::atomic<size_t> next{0};
    std::mutex printLock;
    auto worker = [&] {
        for (size_t i = next++; i < files.size(); i = next++) {
            results[i] = ScanOne(library, files[i]);
            if (!results[i]) continue;
            if (options.verbose) {
                const std::lock_guard<std::mutex> lock(printLock);
                const ScanResult& r = *results[i];
                fmt::print("{}: {}\n", Printable(files[i]),
                           r.failure ? "failed" : fmt::format("{} entries, {} bytes", r.entries, r.bytes));
            }
        }
    };
    const unsigned jobs = std::max(1u, std::min<unsigned>(options.jobs, static_cast<unsigned>(files.size())));
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs; ++j) threads.emplace_back(worker);
    worker();
    for (std::thread& thread : threads) thread.join();

    uint64_t archives = 0, entries = 0, bytes = 0, failures = 0;
    Outcome outcome;
    for (const auto& result : results) {
        if (!result) continue;
        ++archives;
        entries += result->entries;
        bytes += result->bytes;
        if (result->failure) {
            ++failures;
            Report(result->failure);
            outcome.Add(result->failure);
        }
    }
    fmt::print("archives: {}\nentries: {}\nbytes: {}\nfailures: {}\n", archives, entries, bytes, failures);
    return outcome.code();
}

}  // namespace cli
