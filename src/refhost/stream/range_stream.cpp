// Type 8: the bytes of a parent stream from `start` on. `bound` is read as
// an inclusive last offset and cut at the parent's end; a start at or past
// the end gives an empty stream.
#include <algorithm>
#include <string>

#include "refhost/stream/parent_io.h"
#include "refhost/stream/positioned_stream.h"
#include "refhost/stream/stream_registry.h"
#include "refhost/stream/streams.h"

namespace refhost {

namespace {

class RangeStream final : public PositionedStream {
public:
    RangeStream(std::shared_ptr<StreamContext> context, HostIO* parent, uint64_t start, uint64_t size)
        : PositionedStream(std::move(context)), parent_(parent), start_(start), size_(size) {}

    int32_t Read(void* buffer, uint32_t count, uint32_t* got) override {
        if (position_ >= size_) return count == 0 ? kOk : kEndOfData;
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(count, size_ - position_));
        const int32_t status = parent_.ReadAt(start_ + position_, buffer, want, got);
        position_ += *got;
        if (status == kOk) return kOk;
        // A parent of this host shares this stream's context and has said
        // why already; a foreign one has only its status to give.
        if (HostStream::From(parent_.stream()) != nullptr) return status;
        return Fail(status, ErrorKind::kIo, "read of the payload range failed (status " + std::to_string(status) + ")");
    }

private:
    int32_t EndPosition(uint64_t* size) override {
        *size = size_;
        return kOk;
    }

    ParentIO parent_;
    uint64_t start_;
    uint64_t size_;
};

int32_t OpenRange(const StreamType&, HostIO** slot, void* params, uint32_t) {
    const auto* record = static_cast<const RangeOpenParams*>(params);
    *slot = nullptr;
    if (record->parent == nullptr) return kErrBadRequest;
    ParentIO parent(record->parent);
    uint64_t parentSize = 0;
    const int32_t status = parent.Size(&parentSize);
    if (status != kOk) return status;
    uint64_t size = 0;
    if (record->start < parentSize) {
        const uint64_t last = std::min(record->bound, parentSize - 1);
        size = last >= record->start ? last - record->start + 1 : 0;
    }
    *slot = HostStream::Release(
        std::make_unique<RangeStream>(ContextOf(record->parent), record->parent, record->start, size));
    return kOk;
}

}  // namespace

void RegisterRangeStream(StreamRegistry& registry) {
    registry.Add({HOSTIO_TYPE_RANGE, "byte range", &OpenRange, nullptr});
}

}  // namespace refhost
