/*
 * Walks a list of folder names one component at a time, making what is missing, and hands back the
 * last folder's descriptor. Each step opens relative to the folder opened before it, so no full
 * path is resolved again. The first failure ends the walk with an empty descriptor and a status;
 * folders already made stay.
 */
#include "cli/files/folder_walk.h"

#include <cerrno>

#include "cli/files/no_room.h"
#include "platform/file_system.h"

namespace cli::files {

namespace {

UniqueFd OpenFolder(int parentFd, const std::string& name) {
    return UniqueFd(platform::OpenFolder(parentFd, name.c_str(), false));
}

FolderChain Failed(int error, std::string why) {
    return {UniqueFd(), NoRoomLeft(error) ? WalkStatus::kDiskFull : WalkStatus::kFailed,
            std::move(why) + ": " + platform::ErrorText(error)};
}

}  // namespace

FolderChain OpenFolderChain(int rootFd, std::span<const std::string> folders) {
    FolderChain chain;
    // A copy is walked, so the caller keeps its own descriptor.
    chain.fd.reset(platform::Duplicate(rootFd));
    if (!chain.fd) return Failed(errno, "cannot open the target folder");
    for (const std::string& folder : folders) {
        UniqueFd next = OpenFolder(chain.fd.get(), folder);
        if (!next && errno == ENOENT) {
            // EEXIST means the name appeared since the failed open; the second open then decides
            // what it is.
            if (!platform::MakeFolder(chain.fd.get(), folder.c_str()) && errno != EEXIST)
                return Failed(errno, "cannot create folder '" + folder + "'");
            next = OpenFolder(chain.fd.get(), folder);
        }
        if (!next) {
            // Saved before building a message can change errno.
            const int error = errno;
            // A link (ELOOP) or a file (ENOTDIR) where a folder goes is
            // refused; anything else is the system's own failure.
            if (error == ELOOP) {
                return {UniqueFd(), WalkStatus::kNotAFolder,
                        "'" + folder + "' is not a folder but a symbolic link; links are not followed"};
            }
            if (error == ENOTDIR) return {UniqueFd(), WalkStatus::kNotAFolder, "'" + folder + "' is not a folder"};
            return Failed(error, "cannot open folder '" + folder + "'");
        }
        chain.fd = std::move(next);
    }
    return chain;
}

}  // namespace cli::files
