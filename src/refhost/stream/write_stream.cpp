// Write-only streams for extraction targets: a file descriptor the command
// prepared, or standard output.
#include <cerrno>

#include "platform/file_system.h"
#include "platform/termination.h"
#include "refhost/stream/host_stream.h"
#include "refhost/stream/streams.h"

namespace refhost {

namespace {

class WriteStream final : public HostStream {
public:
    WriteStream(int fd, bool owned) : HostStream(nullptr), fd_(fd), owned_(owned) {}
    ~WriteStream() override {
        if (owned_) platform::Close(fd_);
    }

    int32_t Write(const void* buffer, uint32_t count, uint32_t* put) override {
        const auto* in = static_cast<const uint8_t*>(buffer);
        uint32_t done = 0;
        while (done < count) {
            const int64_t n = platform::Write(fd_, in + done, count - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A reader gone is EPIPE on every system, for the caller
                // that looks later, when the system's own word is lost.
                error_ = platform::ReaderWentAway(errno) ? EPIPE : errno;
                *put = done;
                Account(done);
                const bool full = platform::NoRoomLeft(error_);
                return Fail(full ? kErrDiskFull : kErrIo, full ? ErrorKind::kDiskFull : ErrorKind::kIo,
                            platform::ErrorText(error_));
            }
            done += static_cast<uint32_t>(n);
        }
        *put = done;
        Account(done);
        return kOk;
    }

    int32_t Tell(uint64_t* position) override {
        *position = written_;
        return kOk;
    }

    uint64_t written() const { return written_; }
    int error() const { return error_; }
    void Observe(WriteObserver observer, void* cookie) {
        observer_ = observer;
        cookie_ = cookie;
    }

private:
    void Account(uint32_t bytes) {
        written_ += bytes;
        // The observer gets the running total, not the size of this write, and hears nothing when
        // no byte went out. It runs once per Write, however many system calls that took.
        if (observer_ != nullptr && bytes > 0) observer_(written_, cookie_);
    }

    int fd_;
    bool owned_;
    uint64_t written_ = 0;
    int error_ = 0;
    WriteObserver observer_ = nullptr;
    void* cookie_ = nullptr;
};

}  // namespace

StreamPtr OpenWriteStream(int fd, bool owned) {
    return StreamPtr(HostStream::Release(std::make_unique<WriteStream>(fd, owned)));
}

StreamPtr OpenStdoutStream() { return OpenWriteStream(platform::StandardOutput(), false); }

// Counts from 0 when the stream is made, whatever offset the descriptor had; a stream of another
// kind gives 0.
uint64_t BytesWritten(HostIO* io) {
    auto* stream = dynamic_cast<WriteStream*>(HostStream::From(io));
    return stream != nullptr ? stream->written() : 0;
}

int WriteError(HostIO* io) {
    auto* stream = dynamic_cast<WriteStream*>(HostStream::From(io));
    return stream != nullptr ? stream->error() : 0;
}

// Replaces the observer set before, and does nothing for a stream of another kind. The stream
// keeps the cookie as a bare pointer and does not own it.
void SetWriteObserver(HostIO* io, WriteObserver observer, void* cookie) {
    if (auto* stream = dynamic_cast<WriteStream*>(HostStream::From(io))) stream->Observe(observer, cookie);
}

}  // namespace refhost
