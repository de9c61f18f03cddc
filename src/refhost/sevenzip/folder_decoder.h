// A 7z folder decoded by this host itself: a source for each of its packed
// streams, read through the parent stream, and a stage for each coder
// (coder_stage.h) over the sources of its inputs, as the folder's bind
// pairs join them. Its unpacked bytes come in order, streaming, in bounded
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "refhost/sevenzip/coder_stage.h"
#include "refhost/sevenzip/folder_layout.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/status.h"

namespace refhost {

class FolderDecoder {
public:
    // The decoder of folder `folder` of `layout`, in the archive whose start
    // header is at `base` in `parent`, `size` bytes from there to the
    // parent's end; `parent` outlives it. False with `failure` filled when
    // the folder's coders do not make a chain the stages decode, or its
    // packed streams lie past the archive's end.
    static bool Make(ParentIO& parent, uint64_t base, uint64_t size, const FolderLayout& layout, uint32_t folder,
                     std::unique_ptr<FolderDecoder>* decoder, Diagnostic* failure);

    // The folder's next unpacked bytes, as ByteSource::Read; the bytes end
    // at the folder's unpack size, and a chain that gives fewer or more
    // fails as damaged.
    int32_t Read(uint8_t* buffer, size_t count, size_t* got, Diagnostic* failure);
    // Decodes and drops the next `count` bytes.
    int32_t Skip(uint64_t count, Diagnostic* failure);
    // The unpacked bytes read or skipped so far.
    uint64_t position() const { return position_; }

private:
    FolderDecoder() = default;

    std::unique_ptr<ByteSource> top_;  // the stage of the folder's main output
    uint64_t unpackSize_ = 0;
    uint64_t position_ = 0;
    Diagnostic failure_;  // once set, every read fails with it
};

}  // namespace refhost
