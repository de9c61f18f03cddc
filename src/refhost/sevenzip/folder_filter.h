// A filter coder (a branch filter or Delta) applied above a folder's LZMA2
// output that ParallelFolder decodes on the workers: its stage of
// coder_stage.h reads the workers' bytes in order, from the folder's first
// byte, and keeps its state across reads, so the bytes it hands out are
// the folder's, as one decoder would give them. Its start offset comes from
// the coder's properties, as the stage reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "refhost/sevenzip/coder_stage.h"
#include "refhost/sevenzip/parallel_folder.h"
#include "refhost/stream/decode_meter.h"
#include "refhost/stream/status.h"

namespace refhost {

class FolderFilter {
public:
    // Filters the `size` bytes of `folder` with `coder`; both outlive this.
    FolderFilter(ParallelFolder& folder, const HeaderCoder& coder, uint64_t size);

    // Makes `offset` the next byte handed out. Backward, or after a failure,
    // the filter starts over from the folder's first byte; the bytes before
    // `offset` are decoded and filtered by the next read, which needs them.
    void Seek(uint64_t offset);
    // As ParallelFolder::Read, of the filtered bytes. A failure fails every
    // read until the next Seek. What is filtered to reach the offset sought
    // counts against `meter` (when not null) as it is decoded: once the
    // meter is spent, the read stops short of it with kOk and nothing read.
    int32_t Read(uint8_t* to, size_t count, size_t* got, Diagnostic* failure, DecodeMeter* meter);

private:
    // The filter's stage anew over the folder from its first byte.
    int32_t Restart(Diagnostic* failure);
    // Filters and drops the bytes up to the target, unless `meter` is
    // spent first.
    int32_t Reach(Diagnostic* failure, DecodeMeter* meter);

    ParallelFolder& folder_;
    const HeaderCoder& coder_;
    const uint64_t size_;
    std::unique_ptr<ByteSource> stage_;
    bool broken_ = false;
    Diagnostic failure_;     // why it broke
    uint64_t position_ = 0;  // of the stage's next byte
    uint64_t target_ = 0;
    std::unique_ptr<uint8_t[]> scratch_;
};

}  // namespace refhost
