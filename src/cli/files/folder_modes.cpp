/*
 * Queues folder modes and later sets them in one pass. Add only queues; Apply reduces the queue to
 * one mode a folder, sorts by depth, opens each folder from the root descriptor and carries on
 * past failures. The queue is emptied, so a second Apply repeats nothing.
 */
#include "cli/files/folder_modes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace cli::files {

void FolderModes::Add(std::vector<std::string> folder, mode_t mode) { pending_.push_back({std::move(folder), mode}); }

std::vector<FolderModeFailure> FolderModes::Apply(int rootFd, mode_t umask) {
    // One mode a folder, the last one given.
    std::map<std::vector<std::string>, mode_t> modes;
    for (Pending& item : pending_) modes[std::move(item.folder)] = item.mode;
    pending_.clear();
    std::vector<std::pair<std::vector<std::string>, mode_t>> ordered(modes.begin(), modes.end());
    // A parent set to 0600 first could bar the way to its subfolders, so a/b (2) comes before a
    // (1).
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

    std::vector<FolderModeFailure> failures;
    for (const auto& [folder, mode] : ordered) {
        FolderChain chain = OpenFolderChain(rootFd, folder);
        if (!chain.fd) {
            failures.push_back({folder, chain.status, std::move(chain.why)});
            continue;
        }
        // fchmod ignores the process's umask, so it is applied here: 0777 under 022 gives 0755.
        if (::fchmod(chain.fd.get(), mode & 0777 & ~umask) != 0) {
            failures.push_back({folder, WalkStatus::kFailed,
                                std::string("cannot set the folder's permissions: ") + std::strerror(errno)});
        }
    }
    return failures;
}

mode_t CurrentUmask() {
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

}  // namespace cli::files
