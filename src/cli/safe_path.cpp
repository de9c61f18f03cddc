/*
 * Turns an entry's path into plain names and opens the folders they lead through below a target
 * folder. MakeSafePath works on the text alone; OpenFolderChain walks the names on disk, one
 * descriptor at a time. The walk does not look for "..", so its components must come from
 * MakeSafePath.
 */
#include "cli/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace cli {

bool MakeSafePath(const std::string& entryPath, SafePath* out, std::string* why) {
    *out = {};
    std::string path = entryPath;
    // For example, "C:\a\.\b" loses "C:", gets a note for the leading separator, and gives the
    // components a and b.
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        out->notes.push_back("drive letter '" + path.substr(0, 2) + "' dropped");
        path.erase(0, 2);
    }
    if (!path.empty() && (path[0] == '\\' || path[0] == '/')) out->notes.push_back("leading separator dropped");

    std::string current;
    auto flush = [&]() -> bool {
        if (current.empty() || current == ".") {
            current.clear();
            return true;
        }
        if (current == "..") {
            *why = "it climbs out of the target folder with '..'";
            return false;
        }
        out->components.push_back(current);
        current.clear();
        return true;
    };
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!flush()) return false;
        } else {
            current += c;
        }
    }
    // The last component has no separator after it, so it is still waiting in current.
    if (!flush()) return false;
    if (out->components.empty()) {
        *why = "it names no file";
        return false;
    }
    return true;
}

int OpenFolderChain(int rootFd, const std::vector<std::string>& components, size_t count, std::string* why) {
    // A duplicate lets the loop close each descriptor it leaves while rootFd stays open for the
    // caller; a count of 0 returns the duplicate itself.
    int fd = ::dup(rootFd);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        const char* name = components[i].c_str();
        int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            // EEXIST means something made the name since the failed open; the second open then
            // decides whether it is a folder.
            if (::mkdirat(fd, name, 0755) != 0 && errno != EEXIST) {
                *why = "cannot create folder '" + components[i] + "': " + std::strerror(errno);
                ::close(fd);
                return -1;
            }
            next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // ELOOP or ENOTDIR: a link or a file stands where a folder goes.
            *why = "'" + components[i] + "' is not a folder (" + std::strerror(errno) + "); links are not followed";
            ::close(fd);
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

}  // namespace cli
