/*
 * Collects permission bits and times for folders and applies them in one late pass. Add only
 * queues requests; Apply empties the queue, keeps one request per folder, orders them by depth and
 * reopens each folder from the root descriptor. A folder that fails is recorded and the rest still
 * go through.
 */
#include "cli/files/folder_modes.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "platform/file_system.h"

namespace cli::files {

void FolderModes::Add(std::vector<std::string> folder, std::optional<mode_t> mode, std::optional<timespec> modified) {
    pending_.push_back({std::move(folder), mode, modified});
}

std::vector<FolderModeFailure> FolderModes::Apply(int rootFd, mode_t umask) {
    // One setting a folder, the last one given.
    std::map<std::vector<std::string>, Pending> settings;
    // The whole entry is replaced, so a later request without a mode drops the mode of an earlier
    // one.
    for (Pending& item : pending_) settings[item.folder] = std::move(item);
    pending_.clear();
    std::vector<Pending> ordered;
    ordered.reserve(settings.size());
    for (auto& [folder, item] : settings) ordered.push_back(std::move(item));
    // Children come first because a parent set to 0 could no longer be entered to reach them.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Pending& a, const Pending& b) { return a.folder.size() > b.folder.size(); });

    std::vector<FolderModeFailure> failures;
    for (const Pending& item : ordered) {
        FolderChain chain = OpenFolderChain(rootFd, item.folder);
        if (!chain.fd) {
            failures.push_back({item.folder, chain.status, std::move(chain.why)});
            continue;
        }
        // A mode of 04775 with umask 022 gives 0755.
        if (item.mode && !platform::SetPermissions(chain.fd.get(), *item.mode & 0777 & ~umask)) {
            failures.push_back({item.folder, WalkStatus::kFailed,
                                "cannot set the folder's permissions: " + platform::ErrorText(errno)});
        }
        if (item.modified) platform::SetModified(chain.fd.get(), *item.modified);
    }
    return failures;
}

mode_t CurrentUmask() { return static_cast<mode_t>(platform::CurrentUmask()); }

}  // namespace cli::files
