// The file system as the command and the reference host use it, the same on
// POSIX and Windows: files and folders opened by one name below an open
// folder without following a final link, what a name holds, positioned
// reads and writes, files that nobody sees under their name until they are
// whole, folders, times and permission bits.
//
// Every file is a descriptor: POSIX's own, and on Windows a C runtime
// descriptor over the HANDLE, with the path of an open folder kept beside
// it so that names below it can be opened (the folder's handle is held
// without FILE_SHARE_DELETE, so nobody renames or removes it meanwhile).
// Paths and names are UTF-8; on Windows they go through the wide API, an
// absolute path with the `\\?\` prefix, so that long paths work. A call
// that fails gives -1 or false with errno set (on Windows, the system's
// error mapped to the errno value that means the same).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Where a name that is not below an open folder starts: the current folder
// (an absolute path starts where it says).
inline constexpr int kCurrentFolder = -100;

// Closes a descriptor; 0, or -1 with errno set.
int Close(int fd);

// A descriptor with one owner, closed when the owner goes.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept {
        reset(other.release());
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up, for a caller that closes it and checks how
    // the close went.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) Close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// What a name holds. On Windows every reparse point (a symbolic link, a
// junction, a mount point) is a link, and a console or other character
// device is a character device; there are no block devices or sockets.
enum class Kind { kFile, kFolder, kLink, kFifo, kCharacterDevice, kBlockDevice, kSocket, kOther };

struct FileInfo {
    Kind kind = Kind::kOther;
    uint64_t size = 0;
    // Together they tell one file from another: the device and inode, or
    // the volume's serial number and the file's index.
    uint64_t device = 0;
    uint64_t identity = 0;
};

// What `name` below `folder` holds, the link itself unless `followLink`.
bool InfoAt(int folder, const char* name, bool followLink, FileInfo* info);
bool InfoOf(int fd, FileInfo* info);

// Opens the folder `name` below `folder` (a path, below kCurrentFolder).
// Without `followLink`, a link under the name fails with ELOOP; a file
// that is not a folder fails with ENOTDIR.
int OpenFolder(int folder, const char* name, bool followLink);
// Opens a folder only to open names below it, the link followed: it need
// not be readable (O_PATH).
int OpenFolderToLookIn(int folder, const char* name);
// A copy of an open descriptor, a folder's with its path.
int Duplicate(int fd);

// Opens `name` for reading without waiting for a fifo's writer or making a
// terminal the controlling one: the caller looks at what it opened, then
// makes it wait (MakeBlocking) before reading. Without `followLink`, a link
// fails with ELOOP.
int OpenForReading(int folder, const char* name, bool followLink);
bool MakeBlocking(int fd);
// Opens the file at `path` for reading as a shell's redirection does:
// through links, a fifo waiting for its writer.
int OpenToRead(const std::string& path);
// Why no file may be named `name`, one component of a path, on this system;
// "" where one may. Windows keeps some characters, a trailing dot or space
// and the names of devices out of its file names.
std::string WhyNoFileMayBeNamed(const std::string& name);
// Opens what is under `name` for writing as it is, without creating or
// truncating it: a fifo or a device.
int OpenForWriting(int folder, const char* name, bool followLink);

// Creates a file under `name`, which must be free (EEXIST), never through a
// link, with the permission bits `mode` masked by the umask. On Windows the
// file is hidden and marked to vanish when its descriptor closes until
// PlaceFile gives it its final name, so that it never outlives the process;
// `mode` is not applied there (see SetPermissions).
int CreateNew(int folder, const char* name, unsigned mode);

// A file with no name in `folder` (O_TMPFILE), which LinkUnnamed gives one;
// -1 with EOPNOTSUPP (or what the file system says) where there is none, as
// on Windows.
int CreateUnnamed(int folder, unsigned mode);
// Links the unnamed file at `fd` under `name`, which must be free (EEXIST).
bool LinkUnnamed(int fd, int folder, const char* name);

// The step of PlaceFile that failed.
enum class PlaceStep { kDone, kFinish, kRename };
// Gives the file made under `temporary` in `folder` its final `name`: the
// file is finished (closed, on POSIX before the rename so that a failed
// close leaves nothing under the name) and renamed. A file under `name` is
// replaced only with `replace` (else EEXIST); a folder never is (EISDIR).
// When a step fails, `temporary` is removed. `file` may be closed already.
PlaceStep PlaceFile(File file, int folder, const char* temporary, const char* name, bool replace);

// A read-write file in the folder `folder` (a path) that nobody can open by
// a name and that vanishes with its descriptor.
int CreateScratchFile(const std::string& folder);
// The folder for scratch files: /tmp, or Windows's temporary folder.
std::string ScratchFolder();

// Creates the folder at `path` and its missing parents, through links as
// the path names them; 0, or the errno value of what failed.
int MakeFolderPath(const std::string& path);
// Creates the folder `name` below `folder` (EEXIST when the name is taken).
bool MakeFolder(int folder, const char* name);
// Removes the file or link `name` below `folder`. Safe in a signal handler
// on POSIX.
bool RemoveName(int folder, const char* name);
// The names in the folder, without "." and "..".
bool FolderNames(int folder, std::vector<std::string>* names);

// Sets the modification time of the open file or folder; the access time
// is left as it is.
bool SetModified(int fd, const timespec& modified);
// Sets the permission bits (0777 at most) of the open file or folder. On
// Windows there are none: true, nothing changed (a read-only attribute
// would keep --force from replacing the file, and means nothing on a
// folder).
bool SetPermissions(int fd, unsigned mode);

// A UTF-8 path's folder ("" when it has none) and its last component, and
// a name joined below a folder, as the system separates them ('/', and on
// Windows '\\' too).
std::string FolderOfPath(const std::string& path);
std::string NameInPath(const std::string& path);
std::string JoinPath(const std::string& folder, const std::string& name);

// The process's umask, read without changing it for longer than two calls;
// read it before other threads create files. 0 on Windows, which has none.
unsigned CurrentUmask();

// One read or write, as many bytes as the system moved at once (0 at the
// end of the file), or -1 with errno set; EINTR is the caller's to retry.
int64_t Read(int fd, void* buffer, size_t size);
int64_t Write(int fd, const void* buffer, size_t size);
int64_t ReadAt(int fd, void* buffer, size_t size, uint64_t offset);
int64_t WriteAt(int fd, const void* buffer, size_t size, uint64_t offset);
// Gives the bytes [offset, offset + length) of a file back to the file
// system, the size kept: they read as zeros afterwards, and their pages
// need no writing out. False where the system cannot (Windows; a file
// system without holes), which leaves the bytes as they are.
bool DiscardFileBytes(int fd, uint64_t offset, uint64_t length);

// The process's standard input and output.
int StandardInput();
int StandardOutput();

// The errors that mean the file system has no room left: no space, no
// inodes or no quota.
bool NoRoomLeft(int error);
// The system's words for an errno value.
std::string ErrorText(int error);

}  // namespace platform
