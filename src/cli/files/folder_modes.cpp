#include "cli/files/folder_modes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace cli::files {

void FolderModes::Add(std::vector<std::string> folder, std::optional<mode_t> mode, std::optional<timespec> modified) {
    pending_.push_back({std::move(folder), mode, modified});
}

std::vector<FolderModeFailure> FolderModes::Apply(int rootFd, mode_t umask) {
    // One setting a folder, the last one given.
    std::map<std::vector<std::string>, Pending> settings;
    for (Pending& item : pending_) settings[item.folder] = std::move(item);
    pending_.clear();
    std::vector<Pending> ordered;
    ordered.reserve(settings.size());
    for (auto& [folder, item] : settings) ordered.push_back(std::move(item));
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Pending& a, const Pending& b) { return a.folder.size() > b.folder.size(); });

    std::vector<FolderModeFailure> failures;
    for (const Pending& item : ordered) {
        FolderChain chain = OpenFolderChain(rootFd, item.folder);
        if (!chain.fd) {
            failures.push_back({item.folder, chain.status, std::move(chain.why)});
            continue;
        }
        if (item.mode && ::fchmod(chain.fd.get(), *item.mode & 0777 & ~umask) != 0) {
            failures.push_back({item.folder, WalkStatus::kFailed,
                                std::string("cannot set the folder's permissions: ") + std::strerror(errno)});
        }
        if (item.modified) {
            const timespec times[2] = {{0, UTIME_OMIT}, *item.modified};
            ::futimens(chain.fd.get(), times);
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
