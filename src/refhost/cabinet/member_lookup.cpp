#include "refhost/cabinet/member_lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "refhost/text/utf.h"

namespace refhost {

namespace {

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
    }
    return *a == *b;
}

}  // namespace

std::string ShownName(const char* name) {
    if (name == nullptr) return "";
    const std::string_view text(name);
    return IsValidUtf8(text) ? std::string(text) : Utf16ToUtf8(Latin1ToUtf16(text));
}

bool PlainName(const char* name, std::string* why) {
    if (name == nullptr || *name == '\0') {
        *why = "its header records no name for it";
        return false;
    }
    const std::string_view text(name);
    if (text == "." || text == ".." || text.find_first_of("/\\") != std::string_view::npos) {
        *why = "the recorded name is not a plain file name, and only the archive's own folder is searched";
        return false;
    }
    return true;
}

int OpenBeside(int dirFd, const char* name, std::string* found, std::string* why, bool* notFound) {
    *notFound = false;
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    const std::string latin1 = IsValidUtf8(name) ? std::string() : Utf16ToUtf8(Latin1ToUtf16(name));
    std::string chosen = name;
    int fd = ::openat(dirFd, name, kFlags);
    if (fd < 0 && errno == ENOENT && !latin1.empty()) {
        chosen = latin1;
        fd = ::openat(dirFd, latin1.c_str(), kFlags);
    }
    if (fd < 0 && errno == ENOENT) {
        std::vector<std::string> matches;
        const int listFd = ::dup(dirFd);
        DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (dir == nullptr) {
            if (listFd >= 0) ::close(listFd);
            *why = std::string("the folder cannot be read: ") + std::strerror(errno);
            return -1;
        }
        ::rewinddir(dir);
        while (const dirent* item = ::readdir(dir)) {
            if (SameIgnoringCase(item->d_name, name) ||
                (!latin1.empty() && SameIgnoringCase(item->d_name, latin1.c_str())))
                matches.emplace_back(item->d_name);
        }
        ::closedir(dir);
        if (matches.empty()) {
            *notFound = true;
            *why = "it is not in the archive's folder";
            return -1;
        }
        std::sort(matches.begin(), matches.end());
        chosen = matches.front();
        fd = ::openat(dirFd, chosen.c_str(), kFlags);
    }
    if (fd < 0) {
        *why = errno == ELOOP ? "it is a symbolic link, which is not followed" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "it is not a regular file";
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *found = chosen;
    return fd;
}

}  // namespace refhost
