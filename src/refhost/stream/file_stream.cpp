// The read-only file stream: the stream a host hands to VwStreamOpen.
#include <cerrno>
#include <memory>
#include <string>

#include "refhost/stream/positioned_stream.h"
#include "refhost/stream/streams.h"

namespace refhost {

namespace {

// Owns the descriptor from construction to destruction. Reads name their own offset, taken from
// position_, so a seek needs no system call on the file.
class FileStream final : public PositionedStream {
public:
    // The context names the file, for every stream derived from this one.
    FileStream(int fd, std::string path)
        : PositionedStream(std::make_shared<StreamContext>(path)), fd_(fd), path_(std::move(path)) {}
    ~FileStream() override { platform::Close(fd_); }

    // Loops over short reads until `count` bytes are in or the file ends. With 10 bytes in the
    // file and position 8, a read of 4 gives 2 bytes and kOk; the next one gives 0 and kEndOfData.
    // A read of 0 bytes gives kOk even at the end.
    int32_t Read(void* buffer, uint32_t count, uint32_t* got) override {
        auto* out = static_cast<uint8_t*>(buffer);
        uint32_t done = 0;
        while (done < count) {
            const int64_t n = platform::ReadAt(fd_, out + done, count - done, position_ + done);
            if (n < 0) {
                if (errno == EINTR) continue;
                *got = done;
                // The bytes read before the failure count as delivered, so the position moves past
                // them and agrees with `got`.
                position_ += done;
                return Fail(kErrIo, ErrorKind::kIo, path_ + ": " + platform::ErrorText(errno));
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
    // Asks the file anew on each call, so a seek from the end follows a file whose size has
    // changed.
    int32_t EndPosition(uint64_t* size) override {
        platform::FileInfo info;
        if (!platform::InfoOf(fd_, &info))
            return Fail(kErrIo, ErrorKind::kIo, path_ + ": " + platform::ErrorText(errno));
        *size = info.size;
        return kOk;
    }

    int fd_;
    std::string path_;
};

}  // namespace

// Returns a descriptor the caller must close, or -1 with the reason in errno and, if asked for, in
// `error`. An errno of 0 means the open worked but the file is of the wrong kind.
int OpenRegularFile(int dirFd, const std::string& name, bool noFollow, platform::FileInfo* info, std::string* error) {
    // Opening a fifo could wait for a writer, and opening a device could
    // act on it; the type is known only once the file is open.
    const int fd = platform::OpenForReading(dirFd, name.c_str(), !noFollow);
    if (fd < 0) {
        // Saved at once, as building the message may change errno before it is set again for the
        // caller.
        const int why = errno;
        if (error != nullptr)
            *error = noFollow && why == ELOOP ? "is a link, which is not followed" : platform::ErrorText(why);
        errno = why;
        return -1;
    }
    // Every refusal after the open goes through here, so the descriptor is not leaked; errno is
    // set last because closing may overwrite it.
    const auto refuse = [&](int why, std::string text) {
        platform::Close(fd);
        if (error != nullptr) *error = std::move(text);
        errno = why;
        return -1;
    };
    if (!platform::InfoOf(fd, info)) {
        const int why = errno;
        return refuse(why, platform::ErrorText(why));
    }
    if (info->kind != platform::Kind::kFile)
        return refuse(0, info->kind == platform::Kind::kFolder ? "is a folder" : "not a regular file");
    if (!platform::MakeBlocking(fd)) {
        const int why = errno;
        return refuse(why, platform::ErrorText(why));
    }
    return fd;
}

StreamPtr OpenFileStream(const std::string& path, std::string* error) {
    platform::FileInfo info;
    const int fd = OpenRegularFile(platform::kCurrentFolder, path, false, &info, error);
    if (fd < 0) return StreamPtr();
    return StreamPtr(HostStream::Release(std::make_unique<FileStream>(fd, path)));
}

// Takes over `fd` without checking its kind; `path` serves only as the name in messages and for
// FileStreamPath.
StreamPtr AdoptFileStream(int fd, const std::string& path) {
    return StreamPtr(HostStream::Release(std::make_unique<FileStream>(fd, path)));
}

// False, with `path` untouched, for a foreign HostIO or another kind of stream.
bool FileStreamPath(HostIO* io, std::string* path) {
    auto* stream = dynamic_cast<FileStream*>(HostStream::From(io));
    if (stream == nullptr) return false;
    *path = stream->path();
    return true;
}

}  // namespace refhost
