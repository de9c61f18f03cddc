#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace platform {

static_assert(kCurrentFolder == AT_FDCWD, "the current folder is the system's own");

namespace {

Kind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return Kind::kFile;
    if (S_ISDIR(mode)) return Kind::kFolder;
    if (S_ISLNK(mode)) return Kind::kLink;
    if (S_ISFIFO(mode)) return Kind::kFifo;
    if (S_ISCHR(mode)) return Kind::kCharacterDevice;
    if (S_ISBLK(mode)) return Kind::kBlockDevice;
    if (S_ISSOCK(mode)) return Kind::kSocket;
    return Kind::kOther;
}

void Fill(const struct stat& st, FileInfo* info) {
    info->kind = KindOf(st.st_mode);
    info->size = static_cast<uint64_t>(st.st_size);
    info->device = static_cast<uint64_t>(st.st_dev);
    info->identity = static_cast<uint64_t>(st.st_ino);
}

// Set once linking a descriptor by itself (AT_EMPTY_PATH) is refused: a
// kernel before 6.10 allows it only to a process that may read any file.
std::atomic<bool> emptyPathRefused{false};

}  // namespace

int Close(int fd) { return ::close(fd); }

bool InfoAt(int folder, const char* name, bool followLink, FileInfo* info) {
    struct stat st {};
    if (::fstatat(folder, name, &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
    Fill(st, info);
    return true;
}

bool InfoOf(int fd, FileInfo* info) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    Fill(st, info);
    return true;
}

int OpenFolder(int folder, const char* name, bool followLink) {
    const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    // O_DIRECTORY says ENOTDIR of a link too.
    if (fd < 0 && errno == ENOTDIR && !followLink) {
        struct stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        else
            errno = ENOTDIR;
    }
    return fd;
}

int OpenFolderToLookIn(int folder, const char* name) {
    return ::openat(folder, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int Duplicate(int fd) { return ::dup(fd); }

int OpenForReading(int folder, const char* name, bool followLink) {
    return ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
}

bool MakeBlocking(int fd) {
    const int status = ::fcntl(fd, F_GETFL);
    return status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

int OpenToRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int OpenForWriting(int folder, const char* name, bool followLink) {
    return ::openat(folder, name, O_WRONLY | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
}

int CreateNew(int folder, const char* name, unsigned mode) {
    return ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

int CreateUnnamed(int folder, unsigned mode) {
    // The unnamed file gets its name through /proc where the kernel does
    // not link a descriptor by itself: without /proc there is none.
    static const bool haveProc = ::access("/proc/self/fd", X_OK) == 0;
    if (!haveProc) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
}

bool LinkUnnamed(int fd, int folder, const char* name) {
    if (!emptyPathRefused.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT) return false;
        emptyPathRefused.store(true, std::memory_order_relaxed);
    }
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0;
}

PlaceStep PlaceFile(File file, int folder, const char* temporary, const char* name, bool replace) {
    if (file && ::close(file.release()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary, 0);
        errno = error;
        return PlaceStep::kFinish;
    }
    const unsigned flags = replace ? 0u : static_cast<unsigned>(RENAME_NOREPLACE);
    if (::renameat2(folder, temporary, folder, name, flags) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary, 0);
        errno = error;
        return PlaceStep::kRename;
    }
    return PlaceStep::kDone;
}

int CreateScratchFile(const std::string& folder) {
    // Where the file system has no unnamed files, a named one is unlinked
    // at once.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = folder + "/.arcfilter-spool-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    return fd;
}

std::string ScratchFolder() { return "/tmp"; }

int MakeFolderPath(const std::string& path) {
    std::error_code failed;
    std::filesystem::create_directories(path, failed);
    return failed.value();
}

bool MakeFolder(int folder, const char* name) { return ::mkdirat(folder, name, 0755) == 0; }

bool RemoveName(int folder, const char* name) { return ::unlinkat(folder, name, 0) == 0; }

bool FolderNames(int folder, std::vector<std::string>* names) {
    names->clear();
    const int listFd = ::dup(folder);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        const int error = errno;
        if (listFd >= 0) ::close(listFd);
        errno = error;
        return false;
    }
    // The copy shares its position with `folder`, which may have been read.
    ::rewinddir(dir);
    while (const dirent* item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
        names->emplace_back(item->d_name);
    }
    ::closedir(dir);
    return true;
}

bool SetModified(int fd, const timespec& modified) {
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    return ::futimens(fd, times) == 0;
}

// Any name of a component is one a POSIX file may have.
std::string WhyNoFileMayBeNamed(const std::string&) { return ""; }

bool SetPermissions(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0; }

std::string FolderOfPath(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::string NameInPath(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string JoinPath(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

unsigned CurrentUmask() {
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

int64_t Read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }

int64_t Write(int fd, const void* buffer, size_t size) { return ::write(fd, buffer, size); }

int64_t ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
    return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

int64_t WriteAt(int fd, const void* buffer, size_t size, uint64_t offset) {
    return ::pwrite(fd, buffer, size, static_cast<off_t>(offset));
}

bool DiscardFileBytes(int fd, uint64_t offset, uint64_t length) {
#ifdef FALLOC_FL_PUNCH_HOLE
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) == 0;
#else
    (void)fd;
    (void)offset;
    (void)length;
    return false;
#endif
}

int StandardInput() { return STDIN_FILENO; }

int StandardOutput() { return STDOUT_FILENO; }

bool NoRoomLeft(int error) { return error == ENOSPC || error == EDQUOT; }

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace platform
