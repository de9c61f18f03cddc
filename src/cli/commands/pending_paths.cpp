/*
 * Paths become keys joined with '/', and a wait looks its key up, blocks on that job and then
 * forgets it.
 */
#include "cli/commands/pending_paths.h"

#include <algorithm>

namespace cli {

void PendingPaths::WaitAlong(std::span<const std::string> folders) {
    if (jobs_.empty()) return;
    std::string key;
    for (const std::string& folder : folders) {
        // Folders a, b, c give the keys a, a/b and a/b/c in turn.
        if (!key.empty()) key += '/';
        key += folder;
        WaitForKey(key);
    }
}

std::string PendingPaths::Key(std::span<const std::string> components) {
    std::string key;
    for (const std::string& part : components) {
        if (!key.empty()) key += '/';
        key += part;
    }
    return key;
}

void PendingPaths::WaitForKey(const std::string& key) {
    auto it = jobs_.find(key);
    if (it == jobs_.end()) return;
    pool_.Wait(it->second);
    jobs_.erase(it);
}

void PendingPaths::Prune() {
    std::erase_if(jobs_, [&](const auto& item) { return pool_.EndedUpTo(item.second); });
    // Doubling spaces the sweeps out: 3000 jobs left put the next at 6000, 100 left at 1024.
    pruneAt_ = std::max<size_t>(kPruneAtLeast, 2 * jobs_.size());
}

}  // namespace cli
