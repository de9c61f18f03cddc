// The reference host's root streams, the ones a host opens itself: a file
// or the volumes of a split file to read, a file descriptor or standard
// output to write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arcfilter/host_io.h"
#include "platform/file_system.h"
#include "refhost/stream/stream_context.h"
#include "refhost/stream/stream_ptr.h"

namespace refhost {

// A read-only stream over a file: read, seek, tell, their 64-bit forms;
// info 24 answers 0. Null with `error` set when the file cannot be opened
// or is not a regular file ("is a folder", "not a regular file"); a fifo
// or a device is refused without waiting on it.
StreamPtr OpenFileStream(const std::string& path, std::string* error);

// A read-only stream over the volumes of a split file read as one, each
// volume's bytes after the last's, with the file stream's operations.
// `paths[0]` is opened as named; the others must be in its folder and are
// taken only as regular files reached without a link. The volumes' sizes
// are those they had at the open. Null with `error` set, naming the volume
// that failed, when one cannot be opened.
StreamPtr OpenVolumeStream(const std::vector<std::string>& paths, std::string* error);

// The sizes of the volumes of a volume stream of this host, as they were at
// its open, in order (false for any other stream).
bool VolumeSizes(HostIO* io, std::vector<uint64_t>* sizes);

// For this host's root streams: opens `name`, relative to the folder
// `dirFd` (platform::kCurrentFolder for the working folder), for blocking
// reads, and keeps it only when it is a regular file, which `info` then
// describes. The open
// itself does not block, so a fifo without a writer is refused at once;
// with `noFollow` a link is refused too. -1 otherwise, with `error` saying
// why and errno the system's error (0 for a file of another type).
int OpenRegularFile(int dirFd, const std::string& name, bool noFollow, platform::FileInfo* info, std::string* error);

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

// The system's error (errno) of the write that failed through a write
// stream of this host; 0 when none failed. EPIPE on every system when the
// reader of the pipe it wrote into went away.
int WriteError(HostIO* io);

// Called after each write of a write stream with the running total; a
// progress display hangs here. Pass nullptr to remove.
using WriteObserver = void (*)(uint64_t total, void* cookie);
void SetWriteObserver(HostIO* io, WriteObserver observer, void* cookie);

}  // namespace refhost
