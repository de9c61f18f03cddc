#include "cli/files/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/files/no_room.h"

namespace cli::files {

namespace {

UniqueFd OpenFolder(int parentFd, const std::string& name) {
    return UniqueFd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

FolderChain Failed(int error, std::string why) {
    return {UniqueFd(), NoRoomLeft(error) ? WalkStatus::kDiskFull : WalkStatus::kFailed,
            std::move(why) + ": " + std::strerror(error)};
}

}  // namespace

FolderChain OpenFolderChain(int rootFd, std::span<const std::string> folders) {
    FolderChain chain;
    chain.fd.reset(::dup(rootFd));
    if (!chain.fd) return Failed(errno, "cannot open the target folder");
    for (const std::string& folder : folders) {
        UniqueFd next = OpenFolder(chain.fd.get(), folder);
        if (!next && errno == ENOENT) {
            if (::mkdirat(chain.fd.get(), folder.c_str(), 0755) != 0 && errno != EEXIST)
                return Failed(errno, "cannot create folder '" + folder + "'");
            next = OpenFolder(chain.fd.get(), folder);
        }
        if (!next) {
            const int error = errno;
            // A link (ELOOP) or a file (ENOTDIR) where a folder goes is
            // refused; anything else is the system's own failure.
            if (error == ELOOP || error == ENOTDIR) {
                struct stat found {};
                const bool link = ::fstatat(chain.fd.get(), folder.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISLNK(found.st_mode);
                return {UniqueFd(), WalkStatus::kNotAFolder,
                        link ? "'" + folder + "' is not a folder but a symbolic link; links are not followed"
                             : "'" + folder + "' is not a folder"};
            }
            return Failed(error, "cannot open folder '" + folder + "'");
        }
        chain.fd = std::move(next);
    }
    return chain;
}

}  // namespace cli::files
