// The reference host's stream layer: HostIO streams over files, byte ranges
// and archives, the archive and entry types backed by libarchive.
//
// Statuses. Every stream operation but IOClose answers one of these.
// -5 and -9 are the two the filter relies on; the others are this host's own
// and tell the command why something failed.
//
// Flags a failing open sets in the low byte of its record's flags field:
//   archive open (41, 43): kFlagNotArchive when the data is not an archive of
//     the type asked for; kFlagBadArchive when it is one but its catalogue
//     cannot be read (damaged, encrypted, unsupported).
//   entry open (42, 44): none; the status and the stream context say why.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "arcfilter/host_io.h"

namespace refhost {

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kErrGeneric = -1;      // operation not offered by this stream
inline constexpr int32_t kErrIo = -2;           // the parent or the file failed
inline constexpr int32_t kErrNoEntry = HOSTIO_NO_ENTRY;
inline constexpr int32_t kEndOfData = HOSTIO_END_OF_DATA;
inline constexpr int32_t kErrDamaged = -20;
inline constexpr int32_t kErrEncrypted = -21;
inline constexpr int32_t kErrUnsupported = -22;  // compression method or feature libarchive lacks
inline constexpr int32_t kErrNotArchive = -23;
inline constexpr int32_t kErrDiskFull = -24;
inline constexpr int32_t kErrNoMemory = -25;
inline constexpr int32_t kErrStale = -26;        // entry stream superseded by a later extraction open
inline constexpr int32_t kErrBadRequest = -27;   // bad parameter record, mode or seek

inline constexpr uint8_t kFlagBadArchive = HOSTIO_FLAG_01;
inline constexpr uint8_t kFlagNotArchive = HOSTIO_FLAG_08;

// Why the last failure happened, for a person and for an exit code.
enum class ErrorKind {
    kNone,
    kIo,
    kNotArchive,
    kDamaged,
    kEncrypted,
    kUnsupported,
    kDiskFull,
    kNoMemory,
    kOther,
};

const char* ErrorKindName(ErrorKind kind);

struct Diagnostic {
    ErrorKind kind = ErrorKind::kNone;
    std::string message;
};

// What an archive stream knows of one entry beyond what the filter asks.
enum class EntryKind { kFile, kDirectory, kSymlink, kOther };

struct EntryFacts {
    EntryKind kind = EntryKind::kFile;
    bool encrypted = false;
};

class Catalogue;

// Shared by a root stream and every stream derived from it: the last
// failure, and the catalogue of the last archive opened over it. One
// context is used by one thread at a time, like the streams themselves.
class StreamContext {
public:
    void Report(ErrorKind kind, std::string message);
    const Diagnostic& Last() const { return last_; }
    void Clear() { last_ = {}; }

    void SetCatalogue(std::shared_ptr<const Catalogue> catalogue) { catalogue_ = std::move(catalogue); }
    // Facts about entry `index` of the last archive opened, if known.
    bool Facts(uint32_t index, EntryFacts* facts) const;
    uint32_t EntryCount() const;

private:
    Diagnostic last_;
    std::shared_ptr<const Catalogue> catalogue_;
};

// Owns one HostIO and closes it once.
class StreamPtr {
public:
    StreamPtr() = default;
    explicit StreamPtr(HostIO* io) : io_(io) {}
    StreamPtr(const StreamPtr&) = delete;
    StreamPtr& operator=(const StreamPtr&) = delete;
    StreamPtr(StreamPtr&& other) noexcept : io_(other.release()) {}
    StreamPtr& operator=(StreamPtr&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~StreamPtr() { reset(); }

    HostIO* get() const { return io_; }
    HostIO* operator->() const { return io_; }
    HostIO* release() {
        HostIO* io = io_;
        io_ = nullptr;
        return io;
    }
    void reset(HostIO* io = nullptr) {
        if (io_ != nullptr) io_->IOClose(io_);
        io_ = io;
    }
    explicit operator bool() const { return io_ != nullptr; }

private:
    HostIO* io_ = nullptr;
};

// A read-only stream over a file: read, seek, tell, their 64-bit forms;
// info 24 answers 0. Null with `error` set when the file cannot be opened.
StreamPtr OpenFileStream(const std::string& path, std::string* error);

// For this host's own streams: a file stream over `fd`, a regular file open
// for reading, which the stream then owns; and the path a file stream of
// this host was opened by (false for any other stream).
StreamPtr AdoptFileStream(int fd, const std::string& path);
bool FileStreamPath(HostIO* io, std::string* path);

// A write-only stream over a file descriptor. With `owned` the stream closes
// it. Writes that fail for want of space answer kErrDiskFull.
StreamPtr OpenWriteStream(int fd, bool owned);

// The write-only stream over standard output.
StreamPtr OpenStdoutStream();

// The context of a stream of this host, or null for a foreign stream.
std::shared_ptr<StreamContext> ContextOf(HostIO* io);

// Bytes written so far through a write stream of this host (0 otherwise).
uint64_t BytesWritten(HostIO* io);

// Called after each write of a write stream with the running total; a
// progress display hangs here. Pass nullptr to remove.
using WriteObserver = void (*)(uint64_t total, void* cookie);
void SetWriteObserver(HostIO* io, WriteObserver observer, void* cookie);

}  // namespace refhost
