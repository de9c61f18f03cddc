// Which writer jobs of an extraction write where (see PendingPaths).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_map>

#include "cli/files/writer_pool.h"

namespace cli {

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
    void WaitAlong(std::span<const std::string> folders);

private:
    static std::string Key(std::span<const std::string> components);
    void WaitForKey(const std::string& key);
    // Forgets the jobs that have ended.
    void Prune();

    static constexpr size_t kPruneAtLeast = 1024;
    files::WriterPool& pool_;
    std::unordered_map<std::string, files::WriterPool::JobId> jobs_;
    size_t pruneAt_ = kPruneAtLeast;
};

}  // namespace cli
