// The seek libarchive asks of the 7z reader's stream: `offset` from the
// start, from `position` or from `size` as `whence` (SEEK_SET, SEEK_CUR,
// SEEK_END) says; false for any other `whence` or a target before the start
// or past a signed 64-bit position.
#pragma once

#include <cstdint>

namespace refhost {

bool ReaderSeekTarget(int whence, int64_t offset, uint64_t position, uint64_t size, uint64_t* target);

}  // namespace refhost
