/*
 * Wraps the Deflate64 decoder as a ByteSource, so that it can be one link in a folder's chain of
 * coders. A read from above asks the decoder for bytes, and the decoder pulls compressed ones
 * through StagePull from the stage or packed stream below. Both sides are bounded by the sizes the
 * folder gives, and a stream that does not end at its output size is reported as damage. Failures
 * from below keep their own status and message instead of being turned into damage.
 */
#include "refhost/sevenzip/deflate64_stage.h"

#include <algorithm>
#include <utility>

#include "refhost/sevenzip/deflate64_decoder.h"

namespace refhost {
namespace {

// What each fault of the data says in a message.
const char* FaultWords(DeflateFault fault) {
    switch (fault) {
        case DeflateFault::kTruncated: return "the Deflate64 data ends early";
        case DeflateFault::kBadBlockType: return "the Deflate64 data is damaged (a block of an unknown type)";
        case DeflateFault::kStoredLength: return "the Deflate64 data is damaged (a stored block's length)";
        case DeflateFault::kBadCodeLengths: return "the Deflate64 data is damaged (a block's code tables)";
        case DeflateFault::kBadCode: return "the Deflate64 data is damaged (an invalid code)";
        case DeflateFault::kDistanceTooFar: return "the Deflate64 data is damaged (a match before the data's start)";
        case DeflateFault::kNone:
        case DeflateFault::kSourceFailed: break;
    }
    return "the Deflate64 data is damaged";
}

// The coder's input stream, at most its size, as the decoder pulls it; a
// failure of the stream below is kept to be answered as it came.
class StagePull final : public DeflateSource {
public:
    StagePull(std::unique_ptr<ByteSource> input, uint64_t size) : input_(std::move(input)), remaining_(size) {}

    std::optional<size_t> Pull(std::span<uint8_t> buffer) override {
        // The decoder may ask for a full buffer whatever is left, so the coder's input size is
        // enforced here. An end from below before that size also reads as the end of input, which
        // the decoder reports as truncated if it needs more.
        if (remaining_ == 0) return 0;
        size_t got = 0;
        status_ = input_->Read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), remaining_)), &got,
                               &failure_);
        if (status_ == kEndOfData) return 0;
        // The decoder learns only that its source failed; status_ and failure_ hold the cause
        // until Deflate64Stage::Failure fetches it.
        if (status_ != kOk) return std::nullopt;
        remaining_ -= got;
        return got;
    }

    int32_t status() const { return status_; }
    const Diagnostic& failure() const { return failure_; }

private:
    std::unique_ptr<ByteSource> input_;
    uint64_t remaining_;
    int32_t status_ = kOk;
    Diagnostic failure_;
};

class Deflate64Stage final : public ByteSource {
public:
    Deflate64Stage(std::unique_ptr<ByteSource> input, uint64_t inSize, uint64_t outSize)
        : pull_(std::move(input), inSize), decoder_(DeflateVariant::kDeflate64, pull_), remaining_(outSize) {}

    int32_t Read(uint8_t* buffer, size_t count, size_t* got, Diagnostic* failure) override {
        *got = 0;
        if (remaining_ == 0) return kEndOfData;
        const size_t decoded = decoder_.Decode({buffer, static_cast<size_t>(std::min<uint64_t>(count, remaining_))});
        if (decoded == 0) return Failure(failure);
        remaining_ -= decoded;
        // The stream must end where the folder says its output does: data
        // beyond that is damage as much as data short of it.
        if (remaining_ == 0) {
            // Asking for one more byte makes the decoder read the end symbol it may not have
            // reached yet. With an output size of 100, a stream of 101 bytes yields a byte here
            // and is refused. `*got` is still 0 then, so the last piece is not handed out.
            uint8_t beyond = 0;
            if (decoder_.Decode({&beyond, 1}) != 0 || !decoder_.finished()) {
                // Reading the end may need more input, and a read error there is not damage in the
                // data.
                if (decoder_.fault() == DeflateFault::kSourceFailed) return Failure(failure);
                *failure = {ErrorKind::kDamaged, "the Deflate64 data goes on past the folder's size"};
                return StatusFor(ErrorKind::kDamaged);
            }
        }
        *got = decoded;
        return kOk;
    }

private:
    // Meant for when Decode gave nothing. A decoder that finished has no fault, yet bytes of the
    // output size are still owed, so the data is too short.
    int32_t Failure(Diagnostic* failure) const {
        if (decoder_.fault() == DeflateFault::kSourceFailed) {
            *failure = pull_.failure();
            return pull_.status();
        }
        *failure = {ErrorKind::kDamaged,
                    decoder_.finished() ? "the Deflate64 data ends early" : FaultWords(decoder_.fault())};
        return StatusFor(ErrorKind::kDamaged);
    }

    // Declared before decoder_, which keeps a reference to it: it is built first and destroyed
    // last.
    StagePull pull_;
    Deflate64Decoder decoder_;
    uint64_t remaining_;
};

}  // namespace

// Takes over the input from `setup`; `*stage` is left as it was when the streams do not match.
bool MakeDeflate64Stage(StageSetup&& setup, std::unique_ptr<ByteSource>* stage, Diagnostic* failure) {
    if (setup.inputs.size() != 1 || setup.inSizes.size() != 1) {
        *failure = {ErrorKind::kDamaged, "a coder has other streams than its method"};
        return false;
    }
    *stage = std::make_unique<Deflate64Stage>(std::move(setup.inputs[0]), setup.inSizes[0], setup.outSize);
    return true;
}

}  // namespace refhost
