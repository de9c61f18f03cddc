// The read-only file stream: the stream a host hands to VwStreamOpen.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "refhost/stream/positioned_stream.h"
#include "refhost/stream/streams.h"

namespace refhost {

namespace {

class FileStream final : public PositionedStream {
public:
    FileStream(int fd, std::string path) : PositionedStream(nullptr), fd_(fd), path_(std::move(path)) {}
    ~FileStream() override { ::close(fd_); }

    int32_t Read(void* buffer, uint32_t count, uint32_t* got) override {
        auto* out = static_cast<uint8_t*>(buffer);
        uint32_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(position_ + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                *got = done;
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

StreamPtr OpenFileStream(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error != nullptr) *error = std::strerror(errno);
        return StreamPtr();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error != nullptr) *error = S_ISDIR(st.st_mode) ? "is a folder" : "not a regular file";
        ::close(fd);
        return StreamPtr();
    }
    return StreamPtr(HostStream::Release(std::make_unique<FileStream>(fd, path)));
}

StreamPtr AdoptFileStream(int fd, const std::string& path) {
    return StreamPtr(HostStream::Release(std::make_unique<FileStream>(fd, path)));
}

bool FileStreamPath(HostIO* io, std::string* path) {
    auto* stream = dynamic_cast<FileStream*>(HostStream::From(io));
    if (stream == nullptr) return false;
    *path = stream->path();
    return true;
}

}  // namespace refhost
