#include "platform/file_system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/utf8_path.h"
#include "platform/windows/wide_text.h"

namespace platform {

namespace {

// The path of each open folder, by descriptor: a name below the folder is
// opened by joining it to the path. The walk opens one component at a
// time, never through a reparse point, and holds each folder open without
// FILE_SHARE_DELETE, so no component of a join is renamed or replaced by a
// link while it is used.
std::mutex pathsLock;
std::unordered_map<int, std::wstring> folderPaths;
// The files CreateNew marked to vanish when closed, until PlaceFile takes
// the mark off (Wine does not show the mark in FileStandardInfo, so it is
// kept here); under `pathsLock` too.
std::unordered_set<int> markedFiles;

int ErrnoFor(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_WRITE_PROTECT: return EROFS;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_PARAMETER: return EINVAL;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EBUSY;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION: return EOPNOTSUPP;
        case ERROR_CANT_RESOLVE_FILENAME:
        case ERROR_CANT_ACCESS_FILE: return ELOOP;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_NO_UNICODE_TRANSLATION: return EILSEQ;
        default: return EIO;
    }
}

// errno from the system's last error.
void TakeLastError() { errno = ErrnoFor(::GetLastError()); }

bool Widen(const char* text, std::wstring* wide) {
    *wide = windows::Wide(text);
    if (wide->empty() && *text != '\0') {
        errno = EILSEQ;
        return false;
    }
    return true;
}

std::string Narrow(const wchar_t* wide, size_t length) {
    if (length == 0) return {};
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(needed > 0 ? needed : 0), '\0');
    if (needed > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text.data(), needed, nullptr, nullptr);
    return text;
}

// An absolute path with the prefix that lifts the length limit and turns
// off the rewriting of names (trailing dots, device names).
bool FullPath(const char* path, std::wstring* full) {
    std::wstring wide;
    if (!Widen(path, &wide)) return false;
    if (wide.empty()) wide = L".";
    for (wchar_t& c : wide) {
        if (c == L'/') c = L'\\';
    }
    if (wide.rfind(L"\\\\?\\", 0) == 0) {
        *full = std::move(wide);
        return true;
    }
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        TakeLastError();
        return false;
    }
    std::wstring absolute(needed, L'\0');
    const DWORD got = ::GetFullPathNameW(wide.c_str(), needed, absolute.data(), nullptr);
    if (got == 0 || got >= needed) {
        TakeLastError();
        return false;
    }
    absolute.resize(got);
    if (absolute.size() > 3 && absolute.back() == L'\\') absolute.pop_back();
    if (absolute.rfind(L"\\\\", 0) == 0) {
        *full = L"\\\\?\\UNC\\" + absolute.substr(2);
    } else {
        *full = L"\\\\?\\" + absolute;
    }
    return true;
}

// A device's name (CON, NUL, COM1, ...), alone or before an extension: the
// `\\?\` prefix would make a file of that name, which other programs then
// open as the device.
bool DeviceName(const std::wstring& name) {
    std::wstring stem = name.substr(0, name.find(L'.'));
    while (!stem.empty() && stem.back() == L' ') stem.pop_back();
    for (wchar_t& c : stem) c = c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    if (stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL" || stem == L"CONIN$" || stem == L"CONOUT$")
        return true;
    return stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0) &&
           stem[3] >= L'1' && stem[3] <= L'9';
}

// One component to join below a folder: no separator, no "." or "..", none
// of the characters Windows keeps out of names (a ':' would name a stream
// of the file), no trailing dot or space, which Windows's own tools drop,
// and no device's name.
bool CheckedName(const char* name, std::wstring* wide) {
    if (!Widen(name, wide)) return false;
    if (wide->empty() || *wide == L"." || *wide == L".." || wide->back() == L'.' || wide->back() == L' ' ||
        DeviceName(*wide)) {
        errno = EINVAL;
        return false;
    }
    // A component of a Windows path has at most 255 UTF-16 units.
    if (wide->size() > 255) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (wchar_t c : *wide) {
        if (c < 0x20 || std::wcschr(L"<>:\"/\\|?*", c) != nullptr) {
            errno = EINVAL;
            return false;
        }
    }
    return true;
}

}  // namespace

std::string WhyNoFileMayBeNamed(const std::string& name) {
    std::wstring wide;
    if (CheckedName(name.c_str(), &wide) || errno != EINVAL) return "";
    return "Windows allows no such file name";
}

namespace {

// The path `name` names below `folder`.
bool PathBelow(int folder, const char* name, std::wstring* path) {
    if (folder == kCurrentFolder) return FullPath(name, path);
    std::wstring component;
    if (!CheckedName(name, &component)) return false;
    std::lock_guard<std::mutex> lock(pathsLock);
    const auto it = folderPaths.find(folder);
    if (it == folderPaths.end()) {
        errno = EBADF;
        return false;
    }
    // A drive's root keeps its separator: `\\?\` paths are taken as they are.
    *path = it->second;
    if (path->back() != L'\\') *path += L'\\';
    *path += component;
    return true;
}

HANDLE HandleOf(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) errno = EBADF;
    return handle;
}

// A descriptor over `handle`, which it owns from then on.
int Adopt(HANDLE handle) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

HANDLE OpenHandle(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    const HANDLE handle = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) TakeLastError();
    return handle;
}

bool InfoOfHandle(HANDLE handle, FileInfo* info) {
    *info = {};
    switch (::GetFileType(handle)) {
        case FILE_TYPE_CHAR: info->kind = Kind::kCharacterDevice; return true;
        case FILE_TYPE_PIPE: info->kind = Kind::kFifo; return true;
        case FILE_TYPE_DISK: break;
        default: info->kind = Kind::kOther; return true;
    }
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!::GetFileInformationByHandle(handle, &facts)) {
        TakeLastError();
        return false;
    }
    if ((facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        info->kind = Kind::kLink;
    } else if ((facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        info->kind = Kind::kFolder;
    } else {
        info->kind = Kind::kFile;
    }
    info->size = (uint64_t{facts.nFileSizeHigh} << 32) | facts.nFileSizeLow;
    info->device = facts.dwVolumeSerialNumber;
    info->identity = (uint64_t{facts.nFileIndexHigh} << 32) | facts.nFileIndexLow;
    return true;
}

// Refuses a reparse point opened as itself, as a link is refused on POSIX.
bool RefuseLink(HANDLE handle, bool followLink) {
    if (followLink) return false;
    FileInfo info;
    if (!InfoOfHandle(handle, &info) || info.kind != Kind::kLink) return false;
    ::CloseHandle(handle);
    errno = ELOOP;
    return true;
}

DWORD LinkFlag(bool followLink) { return followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT; }

// Whether the name `path` ends in is a reparse point by the attributes its
// folder lists for it. Under Wine a Linux symbolic link to a folder is one
// by these alone: a handle opened on it shows the folder it leads to.
bool PathIsLink(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Refuses, before it is opened, a name to be opened as itself that its
// folder lists as a reparse point.
bool RefuseLinkByPath(const std::wstring& path, bool followLink) {
    if (followLink || !PathIsLink(path)) return false;
    errno = ELOOP;
    return true;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool SetDeleteOnClose(HANDLE handle, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    if (::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) return true;
    TakeLastError();
    return false;
}

// The path as NtSetInformationFile takes it: `\??\` where Win32 has `\\?\`.
std::wstring NtPath(const std::wstring& path) { return L"\\??\\" + path.substr(4); }

bool RenameByHandle(HANDLE handle, const std::wstring& target, bool replace) {
    const std::wstring name = NtPath(target);
    const size_t bytes = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
    std::string storage(bytes, '\0');
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, name.data(), name.size() * sizeof(wchar_t));
    if (::SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(bytes))) return true;
    TakeLastError();
    return false;
}

void Unhide(HANDLE handle) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return;
    FILE_BASIC_INFO change{};  // times of zero are left as they are
    change.FileAttributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
    if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(handle, FileBasicInfo, &change, sizeof change);
}

std::string RandomHex() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
    return text;
}

}  // namespace

int Close(int fd) {
    {
        std::lock_guard<std::mutex> lock(pathsLock);
        folderPaths.erase(fd);
        markedFiles.erase(fd);
    }
    return ::_close(fd);
}

bool InfoAt(int folder, const char* name, bool followLink, FileInfo* info) {
    std::wstring path;
    if (!PathBelow(folder, name, &path)) return false;
    const HANDLE handle = OpenHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | LinkFlag(followLink));
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = InfoOfHandle(handle, info);
    ::CloseHandle(handle);
    if (known && !followLink && info->kind != Kind::kLink && PathIsLink(path)) info->kind = Kind::kLink;
    return known;
}

bool InfoOf(int fd, FileInfo* info) {
    const HANDLE handle = HandleOf(fd);
    return handle != INVALID_HANDLE_VALUE && InfoOfHandle(handle, info);
}

int OpenFolder(int folder, const char* name, bool followLink) {
    std::wstring path;
    if (!PathBelow(folder, name, &path) || RefuseLinkByPath(path, followLink)) return -1;
    constexpr DWORD kRead = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | LinkFlag(followLink);
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // With the right to set its time where that is granted.
    HANDLE handle = OpenHandle(path, kRead | FILE_WRITE_ATTRIBUTES, kShare, OPEN_EXISTING, flags);
    if (handle == INVALID_HANDLE_VALUE && errno == EACCES)
        handle = OpenHandle(path, kRead, kShare, OPEN_EXISTING, flags);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    FileInfo info;
    if (!InfoOfHandle(handle, &info)) {
        const int error = errno;
        ::CloseHandle(handle);
        errno = error;
        return -1;
    }
    if (info.kind != Kind::kFolder) {
        ::CloseHandle(handle);
        errno = info.kind == Kind::kLink ? ELOOP : ENOTDIR;
        return -1;
    }
    const int fd = Adopt(handle);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(pathsLock);
    folderPaths[fd] = std::move(path);
    return fd;
}

int OpenFolderToLookIn(int folder, const char* name) { return OpenFolder(folder, name, true); }

int Duplicate(int fd) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        TakeLastError();
        return -1;
    }
    const int duplicate = Adopt(copy);
    if (duplicate < 0) return -1;
    std::lock_guard<std::mutex> lock(pathsLock);
    if (const auto it = folderPaths.find(fd); it != folderPaths.end()) {
        std::wstring path = it->second;
        folderPaths[duplicate] = std::move(path);
    }
    return duplicate;
}

int OpenForReading(int folder, const char* name, bool followLink) {
    std::wstring path;
    if (!PathBelow(folder, name, &path) || RefuseLinkByPath(path, followLink)) return -1;
    // Backup semantics open a folder too, so that it is told from a file.
    const HANDLE handle =
        OpenHandle(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | LinkFlag(followLink));
    if (handle == INVALID_HANDLE_VALUE || RefuseLink(handle, followLink)) return -1;
    return Adopt(handle);
}

bool MakeBlocking(int) { return true; }

int OpenToRead(const std::string& path) {
    const int fd = OpenForReading(kCurrentFolder, path.c_str(), true);
    // Backup semantics open a folder as well, whose handle a read refuses
    // with no reason a user knows: the folder is refused here, by name.
    FileInfo info;
    if (fd >= 0 && InfoOf(fd, &info) && info.kind == Kind::kFolder) {
        Close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int OpenForWriting(int folder, const char* name, bool followLink) {
    std::wstring path;
    if (!PathBelow(folder, name, &path) || RefuseLinkByPath(path, followLink)) return -1;
    const HANDLE handle = OpenHandle(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     OPEN_EXISTING, LinkFlag(followLink));
    if (handle == INVALID_HANDLE_VALUE || RefuseLink(handle, followLink)) return -1;
    return Adopt(handle);
}

int CreateNew(int folder, const char* name, unsigned) {
    std::wstring path;
    if (!PathBelow(folder, name, &path)) return -1;
    // CREATE_NEW fails on any name that is taken, a link's too, and follows
    // nothing. FILE_SHARE_DELETE lets the console handler remove the name.
    const HANDLE handle = OpenHandle(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    // The file goes with its handle, however the process ends, until it is
    // placed; where the file system cannot mark it so, the armed name's
    // cleanup removes it on Ctrl-C.
    const bool marked = SetDeleteOnClose(handle, true);
    const int fd = Adopt(handle);
    if (fd >= 0 && marked) {
        std::lock_guard<std::mutex> lock(pathsLock);
        markedFiles.insert(fd);
    }
    return fd;
}

int CreateUnnamed(int, unsigned) {
    errno = EOPNOTSUPP;
    return -1;
}

bool LinkUnnamed(int, int, const char*) {
    errno = EOPNOTSUPP;
    return false;
}

PlaceStep PlaceFile(File file, int folder, const char* temporary, const char* name, bool replace) {
    std::wstring from;
    std::wstring to;
    if (!PathBelow(folder, temporary, &from) || !PathBelow(folder, name, &to)) {
        const int error = errno;
        file.reset();
        RemoveName(folder, temporary);
        errno = error;
        return PlaceStep::kRename;
    }
    if (!file) {
        if (::MoveFileExW(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return PlaceStep::kDone;
        TakeLastError();
    } else {
        const HANDLE handle = HandleOf(file.get());
        // Where the file system could not mark it to vanish, there is no
        // mark to take off.
        bool marked = false;
        {
            std::lock_guard<std::mutex> lock(pathsLock);
            marked = markedFiles.erase(file.get()) != 0;
        }
        if (!marked || SetDeleteOnClose(handle, false)) {
            if (RenameByHandle(handle, to, replace)) {
                Unhide(handle);
                // The file has its name and its bytes; nothing of the close
                // can take them back.
                Close(file.release());
                return PlaceStep::kDone;
            }
            const int error = errno;
            SetDeleteOnClose(handle, true);
            errno = error;
        }
    }
    int error = errno;
    FileInfo there;
    if (error == EACCES && replace && InfoAt(folder, name, false, &there) && there.kind == Kind::kFolder)
        error = EISDIR;
    file.reset();
    RemoveName(folder, temporary);
    errno = error;
    return PlaceStep::kRename;
}

int CreateScratchFile(const std::string& folder) {
    std::wstring base;
    if (!FullPath(folder.c_str(), &base)) return -1;
    if (base.back() != L'\\') base += L'\\';
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::wstring name;
        Widen((".arcfilter-spool-" + RandomHex()).c_str(), &name);
        const HANDLE handle =
            OpenHandle(base + name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, CREATE_NEW,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE);
        if (handle != INVALID_HANDLE_VALUE) return Adopt(handle);
        if (errno != EEXIST) return -1;
    }
    return -1;
}

std::string ScratchFolder() {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, path);
    if (length == 0 || length > MAX_PATH) return ".";
    std::wstring folder(path, length);
    if (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
    return Narrow(folder.data(), folder.size());
}

int MakeFolderPath(const std::string& path) {
    std::wstring full;
    if (!FullPath(path.c_str(), &full)) return errno;
    std::error_code failed;
    std::filesystem::create_directories(std::filesystem::path(full), failed);
    if (!failed) return 0;
    return failed.category() == std::system_category() ? ErrnoFor(static_cast<DWORD>(failed.value())) : failed.value();
}

bool MakeFolder(int folder, const char* name) {
    std::wstring path;
    if (!PathBelow(folder, name, &path)) return false;
    if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
    TakeLastError();
    return false;
}

bool RemoveName(int folder, const char* name) {
    std::wstring path;
    if (!PathBelow(folder, name, &path)) return false;
    if (::DeleteFileW(path.c_str())) return true;
    TakeLastError();
    return false;
}

bool FolderNames(int folder, std::vector<std::string>* names) {
    names->clear();
    std::wstring pattern;
    {
        std::lock_guard<std::mutex> lock(pathsLock);
        const auto it = folderPaths.find(folder);
        if (it == folderPaths.end()) {
            errno = EBADF;
            return false;
        }
        pattern = it->second + (it->second.back() == L'\\' ? L"*" : L"\\*");
    }
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        TakeLastError();
        return false;
    }
    do {
        const std::wstring_view name(found.cFileName);
        if (name == L"." || name == L"..") continue;
        names->push_back(Narrow(name.data(), name.size()));
    } while (::FindNextFileW(search, &found));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        errno = ErrnoFor(error);
        return false;
    }
    return true;
}

bool SetModified(int fd, const timespec& modified) {
    // 100-nanosecond steps since 1601.
    constexpr int64_t kEpochSteps = 116444736000000000LL;
    const int64_t steps = int64_t{modified.tv_sec} * 10000000 + modified.tv_nsec / 100 + kEpochSteps;
    if (steps < 0) {
        errno = EINVAL;
        return false;
    }
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(steps));
    time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(steps) >> 32);
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (::SetFileTime(handle, nullptr, nullptr, &time)) return true;
    TakeLastError();
    return false;
}

bool SetPermissions(int, unsigned) { return true; }

std::string FolderOfPath(const std::string& path) { return Utf8OfPath(PathOfUtf8(path).parent_path()); }

std::string NameInPath(const std::string& path) { return Utf8OfPath(PathOfUtf8(path).filename()); }

std::string JoinPath(const std::string& folder, const std::string& name) {
    return Utf8OfPath(PathOfUtf8(folder) / PathOfUtf8(name));
}

unsigned CurrentUmask() { return 0; }

int64_t Read(int fd, void* buffer, size_t size) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (::ReadFile(handle, buffer, want, &got, nullptr)) return got;
    // The writer of a pipe went away: its end.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    TakeLastError();
    return -1;
}

int64_t Write(int fd, const void* buffer, size_t size) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    DWORD put = 0;
    const auto give = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (::WriteFile(handle, buffer, give, &put, nullptr)) return put;
    TakeLastError();
    return -1;
}

namespace {

// A positioned read's or write's offset, as ReadFile and WriteFile take it.
OVERLAPPED PositionAt(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

}  // namespace

int64_t ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED at = PositionAt(offset);
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (::ReadFile(handle, buffer, want, &got, &at)) return got;
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    TakeLastError();
    return -1;
}

int64_t WriteAt(int fd, const void* buffer, size_t size, uint64_t offset) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED at = PositionAt(offset);
    DWORD put = 0;
    const auto give = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (::WriteFile(handle, buffer, give, &put, &at)) return put;
    TakeLastError();
    return -1;
}

// A hole needs a sparse file, which a scratch file is not; its bytes stay.
bool DiscardFileBytes(int, uint64_t, uint64_t) { return false; }

int StandardInput() { return 0; }

int StandardOutput() { return 1; }

bool NoRoomLeft(int error) { return error == ENOSPC; }

std::string ErrorText(int error) {
    // The C runtime has words for the first errno values only.
    switch (error) {
        case ELOOP: return "Too many levels of symbolic links";
        case EOPNOTSUPP: return "Operation not supported";
        case ENAMETOOLONG: return "File name too long";
        case EILSEQ: return "Invalid or incomplete multibyte or wide character";
        default: return std::strerror(error);
    }
}

}  // namespace platform
