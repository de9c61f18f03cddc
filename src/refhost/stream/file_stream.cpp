// The read-only file stream: the stream a host hands to VwStreamOpen.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "refhost/stream/positioned_stream.h"
#include "refhost/stream/streams.h"

namespace refhost {

namespace {

// Owns its descriptor and closes it on destruction. Reads go through pread at position_, so the
// descriptor's own offset is neither used nor moved.
class FileStream final : public PositionedStream {
public:
    // The context names the file, for every stream derived from this one.
    FileStream(int fd, std::string path)
        : PositionedStream(std::make_shared<StreamContext>(path)), fd_(fd), path_(std::move(path)) {}
    ~FileStream() override { ::close(fd_); }

    // Loops until the count is met or the file ends. With 10 bytes left, a request for 16 returns
    // 10 and kOk, and the next returns 0 and kEndOfData; a request for 0 bytes returns kOk.
    int32_t Read(void* buffer, uint32_t count, uint32_t* got) override {
        auto* out = static_cast<uint8_t*>(buffer);
        uint32_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(position_ + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                *got = done;
                // Bytes read before the error still count, so the position agrees with what the
                // caller was given.
                position_ += done;
                return Fail(kErrIo, ErrorKind::kIo, path_ + ": " + std::strerror(errno));
            }
            if (n == 0) break;
            done += static_cast<uint32_t>(n);
        }
        *got = done;
        position_ += done;
        return done == 0 && count > 0 ? kEndOfData : kOk;
    }

    const std::string& path() const { return path_; }

private:
    int32_t EndPosition(uint64_t* size) override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return Fail(kErrIo, ErrorKind::kIo, path_ + ": " + std::strerror(errno));
        *size = static_cast<uint64_t>(st.st_size);
        return kOk;
    }

    int fd_;
    std::string path_;
};

}  // namespace

// Returns a descriptor the caller must close, with `st` filled, or -1 with errno and, if wanted, a
// text saying why.
int OpenRegularFile(int dirFd, const std::string& name, bool noFollow, struct stat* st, std::string* error) {
    // Without O_NONBLOCK, opening a fifo waits for a writer, and opening a
    // device may act on it (a terminal would become the controlling one
    // without O_NOCTTY); the type is known only once the file is open.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0);
    const int fd = ::openat(dirFd, name.c_str(), flags);
    if (fd < 0) {
        // Saved first and put back last, because building the message may change errno.
        const int why = errno;
        if (error != nullptr)
            *error = noFollow && why == ELOOP ? "is a link, which is not followed" : std::strerror(why);
        errno = why;
        return -1;
    }
    const auto refuse = [&](int why, std::string text) {
        ::close(fd);
        if (error != nullptr) *error = std::move(text);
        errno = why;
        return -1;
    };
    if (::fstat(fd, st) != 0) {
        const int why = errno;
        return refuse(why, std::strerror(why));
    }
    // An errno of 0 tells the caller that the open itself worked and the type was refused.
    if (!S_ISREG(st->st_mode)) return refuse(0, S_ISDIR(st->st_mode) ? "is a folder" : "not a regular file");
    // Takes away only O_NONBLOCK, leaving the other status flags as they were.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int why = errno;
        return refuse(why, std::strerror(why));
    }
    return fd;
}

StreamPtr OpenFileStream(const std::string& path, std::string* error) {
    struct stat st {};
    const int fd = OpenRegularFile(AT_FDCWD, path, false, &st, error);
    if (fd < 0) return StreamPtr();
    return StreamPtr(HostStream::Release(std::make_unique<FileStream>(fd, path)));
}

// The stream takes over `fd` and will close it. Nothing is checked here; `path` serves for
// messages and for FileStreamPath.
StreamPtr AdoptFileStream(int fd, const std::string& path) {
    return StreamPtr(HostStream::Release(std::make_unique<FileStream>(fd, path)));
}

// For a stream of another kind the cast gives null, and `path` is left untouched.
bool FileStreamPath(HostIO* io, std::string* path) {
    auto* stream = dynamic_cast<FileStream*>(HostStream::From(io));
    if (stream == nullptr) return false;
    *path = stream->path();
    return true;
}

}  // namespace refhost
