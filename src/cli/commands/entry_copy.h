// Copying one entry through the filter into a file, a descriptor or
// memory, with the checks and messages every way of extracting shares: the
// entry named by number and path, its listed size checked, the file given
// the entry's permission bits and time.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "cli/commands/archive_access.h"
#include "cli/commands/progress.h"
#include "cli/files/file_commit.h"
#include "cli/files/memory_sink.h"

namespace cli {

// "entry N 'path'", made printable, as messages name an entry.
std::string EntryName(uint32_t number, const std::string& path);
std::string EntryName(const refhost::Row& row);

// Copies one entry through the filter into `fd`.
Failure CopyEntry(OpenArchive& archive, const refhost::Row& row, int fd, Progress& progress);

// Copies one entry through the filter into `sink`, which takes no more
// than the entry's listed size.
Failure CopyEntryIntoMemory(OpenArchive& archive, const refhost::Row& row, files::MemorySink& sink, Progress& progress);

int CommitExitCode(files::CommitStatus status);

// The permission bits a new file takes: those the archive stores, else
// 0444 for a read-only file and 0644 for another.
mode_t FileMode(const refhost::EntryFacts& facts);

// The time a file or folder takes from its entry's stamp: a Cabinet's
// stamps are the local wall-clock times it stores, a 7z's come from UTC.
timespec StampTime(const OpenArchive& archive, uint32_t stamp);

// Whether the entry carries bytes: a size over 4 GiB reaches the command
// as no size.
bool HasData(const refhost::Row& row);

// Writes the entry to `target.name` in the folder at `target.folderFd`,
// whole or not at all, with the entry's time.
Failure WriteEntryFile(OpenArchive& archive, const refhost::Row& row, files::CommitTarget target, Progress& progress);

}  // namespace cli
