#include "cli/files/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli::files {

namespace {

UniqueFd OpenFolder(int parentFd, const std::string& name) {
    return UniqueFd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

UniqueFd OpenFolderChain(int rootFd, std::span<const std::string> folders, std::string* why) {
    UniqueFd fd(::dup(rootFd));
    if (!fd) {
        *why = std::strerror(errno);
        return {};
    }
    for (const std::string& folder : folders) {
        UniqueFd next = OpenFolder(fd.get(), folder);
        if (!next && errno == ENOENT) {
            if (::mkdirat(fd.get(), folder.c_str(), 0755) != 0 && errno != EEXIST) {
                *why = "cannot create folder '" + folder + "': " + std::strerror(errno);
                return {};
            }
            next = OpenFolder(fd.get(), folder);
        }
        if (!next) {
            // ELOOP or ENOTDIR: a link or a file stands where a folder goes.
            *why = "'" + folder + "' is not a folder (" + std::strerror(errno) + "); links are not followed";
            return {};
        }
        fd = std::move(next);
    }
    return fd;
}

}  // namespace cli::files
