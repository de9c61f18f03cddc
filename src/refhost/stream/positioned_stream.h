// A readable stream with a position of its own: seek and tell in both
// widths (info 24 answers 0), a seek from the end measured by the stream.
#pragma once

#include <cstdint>
#include <memory>

#include "refhost/stream/host_stream.h"

namespace refhost {

class PositionedStream : public HostStream {
public:
    using HostStream::HostStream;

    int32_t Seek(uint16_t mode, int64_t offset) override;
    int32_t Tell(uint64_t* position) override;
    int32_t GetInfo(uint32_t id, void* buffer) override;

protected:
    // The stream's size, for a seek from its end.
    virtual int32_t EndPosition(uint64_t* size) = 0;

    uint64_t position_ = 0;
};

}  // namespace refhost
