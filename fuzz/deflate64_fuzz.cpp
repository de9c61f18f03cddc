// Arbitrary bytes as a Deflate or Deflate64 stream. The first input byte
// picks the variant and the sizes of the pulls and of the output buffers;
// the rest is the stream. It is decoded twice, once in those pieces and
// once whole, and both must give the same bytes and end the same way:
// finished or failed with one fault, never both, then nothing more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "refhost/sevenzip/deflate64_decoder.h"

namespace {

// Bounds that keep one run short: damage may decode on and on.
constexpr size_t kOutputLimit = size_t{1} << 20;

class PiecesSource final : public refhost::DeflateSource {
public:
    PiecesSource(std::span<const uint8_t> bytes, size_t step) : bytes_(bytes), step_(step) {}
    std::optional<size_t> Pull(std::span<uint8_t> buffer) override {
        const size_t count = std::min({buffer.size(), step_, bytes_.size() - pos_});
        std::copy_n(bytes_.data() + pos_, count, buffer.data());
        pos_ += count;
        return count;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t step_;
    size_t pos_ = 0;
};

struct Outcome {
    std::vector<uint8_t> bytes;
    bool finished = false;
    refhost::DeflateFault fault = refhost::DeflateFault::kNone;
};

Outcome Decode(refhost::DeflateVariant variant, std::span<const uint8_t> stream, size_t inStep, size_t outStep) {
    PiecesSource source(stream, inStep);
    refhost::Deflate64Decoder decoder(variant, source);
    Outcome outcome;
    std::vector<uint8_t> buffer(outStep);
    while (outcome.bytes.size() < kOutputLimit) {
        const size_t count = decoder.Decode(buffer);
        Check(count <= buffer.size());
        outcome.bytes.insert(outcome.bytes.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(count));
        if (count < buffer.size()) {
            Check(decoder.finished() || decoder.fault() != refhost::DeflateFault::kNone);
            Check(decoder.Decode(buffer) == 0);
            break;
        }
    }
    Check(decoder.produced() == outcome.bytes.size());
    Check(!(decoder.finished() && decoder.fault() != refhost::DeflateFault::kNone));
    Check(decoder.fault() != refhost::DeflateFault::kSourceFailed);
    outcome.finished = decoder.finished();
    outcome.fault = decoder.fault();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    const auto variant = (pick & 1) != 0 ? refhost::DeflateVariant::kDeflate64 : refhost::DeflateVariant::kDeflate;
    const size_t inStep = size_t{1} + ((pick >> 1) & 7) * 97;
    const size_t outStep = size_t{1} + ((pick >> 4) & 15) * 4099;
    const std::span<const uint8_t> stream(data + 1, size - 1);

    const Outcome pieces = Decode(variant, stream, inStep, outStep);
    const Outcome whole = Decode(variant, stream, stream.size() + 1, kOutputLimit);
    const size_t common = std::min(pieces.bytes.size(), whole.bytes.size());
    Check(std::equal(pieces.bytes.begin(), pieces.bytes.begin() + static_cast<ptrdiff_t>(common), whole.bytes.begin()));
    if (pieces.bytes.size() < kOutputLimit && whole.bytes.size() < kOutputLimit) {
        Check(pieces.bytes.size() == whole.bytes.size());
        Check(pieces.finished == whole.finished);
        Check(pieces.fault == whole.fault);
    }
    return 0;
}
