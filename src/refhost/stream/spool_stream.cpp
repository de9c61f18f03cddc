/*
 * Holds bytes written to it so that they can be read back, first in memory and, once they outgrow
 * a set size, in a scratch file. Writes append at size_ while reads and seeks use position_, so
 * the two do not disturb each other. The first write decides whether the content is kept at all,
 * and a total limit bounds what is held. A digest and the size grow with each completed write and
 * are handed out, with the drop and limit marks, through SpoolStateOf.
 */
#include "refhost/stream/spool_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/file_system.h"
#include "refhost/stream/positioned_stream.h"

namespace refhost {

namespace {

class SpoolStream final : public PositionedStream {
public:
    explicit SpoolStream(SpoolLimits limits) : PositionedStream(nullptr), limits_(std::move(limits)) {}
    ~SpoolStream() override {
        if (fd_ >= 0) platform::Close(fd_);
    }

    int32_t Write(const void* buffer, uint32_t count, uint32_t* put) override {
        *put = 0;
        const auto* in = static_cast<const uint8_t*>(buffer);
        // Only the first write is put to `keep`, so its bytes alone decide for the whole stream.
        if (!asked_) {
            asked_ = true;
            dropped_ = limits_.keep != nullptr && !limits_.keep(in, count);
        }
        // Dropped bytes are reported as written, so the writer carries on, but size_ and the
        // digest stay as they were; with refuseDropped the writer gets an error instead.
        if (dropped_) {
            if (limits_.refuseDropped)
                return Fail(kErrGeneric, ErrorKind::kOther, "the bytes cannot begin what the spool is for");
            *put = count;
            return kOk;
        }
        // Compares with the room left, as a sum could overflow. With maxBytes 100 and size_ 90, 10
        // more bytes pass and 11 are refused whole.
        if (count > limits_.maxBytes - std::min(size_, limits_.maxBytes)) {
            overLimit_ = true;
            return Fail(kErrGeneric, ErrorKind::kOther, "the bytes to hold pass the limit set for them");
        }
        // Bytes that just fill memoryBytes stay in memory; the move comes before the append, so
        // the new bytes go straight to the file.
        if (fd_ < 0 && size_ + count > limits_.memoryBytes) {
            const int32_t status = MoveToFile();
            if (status != kOk) return status;
        }
        if (fd_ < 0) {
            memory_.insert(memory_.end(), in, in + count);
        } else {
            uint32_t done = 0;
            while (done < count) {
                const int64_t n = platform::WriteAt(fd_, in + done, count - done, size_ + done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return WriteFailure(errno);
                done += static_cast<uint32_t>(n);
            }
        }
        // Reached only when all `count` bytes are stored, so the digest and size_ cover the same
        // bytes. After a failed file write size_ is unmoved, and a later write starts at the same
        // offset.
        digest_.Add(in, count);
        size_ += count;
        *put = count;
        return kOk;
    }

    int32_t Read(void* buffer, uint32_t count, uint32_t* got) override {
        *got = 0;
        if (position_ >= size_) return count == 0 ? kOk : kEndOfData;
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(count, size_ - position_));
        auto* out = static_cast<uint8_t*>(buffer);
        if (fd_ < 0) {
            std::memcpy(out, memory_.data() + position_, want);
        } else {
            uint32_t done = 0;
            while (done < want) {
                const int64_t n = platform::ReadAt(fd_, out + done, want - done, position_ + done);
                if (n < 0 && errno == EINTR) continue;
                // Unlike in a plain file, an end here is an error: `want` was cut to size_, so the
                // bytes ought to be there.
                if (n <= 0) {
                    *got = done;
                    position_ += done;
                    return Fail(kErrIo, ErrorKind::kIo,
                                std::string("read of the temporary file failed: ") +
                                    (n < 0 ? platform::ErrorText(errno) : "it ended early"));
                }
                done += static_cast<uint32_t>(n);
            }
        }
        *got = want;
        position_ += want;
        return kOk;
    }

    SpoolState state() const { return {overLimit_, dropped_, size_, digest_.value()}; }

private:
    int32_t EndPosition(uint64_t* size) override {
        *size = size_;
        return kOk;
    }

    // Tells a full disk from other failures, so the caller sees kErrDiskFull for it.
    int32_t WriteFailure(int error) {
        const bool full = platform::NoRoomLeft(error);
        return Fail(full ? kErrDiskFull : kErrIo, full ? ErrorKind::kDiskFull : ErrorKind::kIo,
                    "cannot write the temporary file: " + platform::ErrorText(error));
    }

    // A scratch file vanishes with its descriptor, whatever ends the
    // process.
    int32_t MoveToFile() {
        fd_ = platform::CreateScratchFile(limits_.folder);
        if (fd_ < 0) return WriteFailure(errno);
        size_t done = 0;
        while (done < memory_.size()) {
            const int64_t n = platform::WriteAt(fd_, memory_.data() + done, memory_.size() - done, done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return WriteFailure(errno);
            done += static_cast<size_t>(n);
        }
        // Swapping with an empty vector gives the memory back, where clear() would keep its
        // capacity.
        std::vector<uint8_t>().swap(memory_);
        return kOk;
    }

    SpoolLimits limits_;
    std::vector<uint8_t> memory_;
    int fd_ = -1;
    uint64_t size_ = 0;
    bool overLimit_ = false;
    bool asked_ = false;
    bool dropped_ = false;
    ByteDigest digest_;
};

// Null for a foreign HostIO and for this host's other streams.
SpoolStream* SpoolOf(HostIO* io) { return dynamic_cast<SpoolStream*>(HostStream::From(io)); }

}  // namespace

StreamPtr OpenSpoolStream(const SpoolLimits& limits) {
    return StreamPtr(HostStream::Release(std::make_unique<SpoolStream>(limits)));
}

bool SpoolStateOf(HostIO* io, SpoolState* state) {
    SpoolStream* spool = SpoolOf(io);
    if (spool == nullptr) return false;
    *state = spool->state();
    return true;
}

}  // namespace refhost
