/*
 * Turns a folder's coders into a chain of sources and reads the folder's main output through it,
 * in order. ChainBuilder starts at the main output and works down recursively: Stage builds a
 * coder after Input has found each of its inputs, which is either another coder's output or a
 * PackedSource over the archive. FolderDecoder then pulls from the top stage, counts the position
 * against the folder's unpacked size and repeats the first failure of a read on later ones. Skip
 * moves forward by decoding and discarding.
 */
#include "refhost/sevenzip/folder_decoder.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace refhost {

namespace {

constexpr size_t kSkipBuffer = 64 * 1024;

// One packed stream, read through the parent stream.
class PackedSource final : public ByteSource {
public:
    PackedSource(ParentIO& parent, uint64_t offset, uint64_t size) : parent_(parent), at_(offset), remaining_(size) {}

    int32_t Read(uint8_t* buffer, size_t count, size_t* got, Diagnostic* failure) override {
        *got = 0;
        if (remaining_ == 0) return kEndOfData;
        // The parent's reads count in 32 bits, so a larger request is cut rather than truncated by
        // the cast; a read may return less than asked.
        const auto want = static_cast<uint32_t>(std::min<uint64_t>({count, remaining_, UINT32_MAX}));
        uint32_t read = 0;
        if (parent_.ReadAt(at_, buffer, want, &read) != kOk) {
            *failure = {ErrorKind::kIo, "cannot read the archive's stream"};
            return kErrIo;
        }
        // Bytes are still owed at this point, so an empty read means the archive is shorter than
        // its header says.
        if (read == 0) {
            *failure = {ErrorKind::kDamaged, "the archive ends inside the packed data"};
            return kErrDamaged;
        }
        at_ += read;
        remaining_ -= read;
        *got = read;
        return kOk;
    }

private:
    ParentIO& parent_;
    uint64_t at_;
    uint64_t remaining_;
};

// The folder's coders joined into stages, from its main output down to its
// packed streams.
class ChainBuilder {
public:
    // The folder index must be in range already, as it is used in the initializers; Make checks
    // it.
    ChainBuilder(ParentIO& parent, uint64_t base, uint64_t size, const FolderLayout& layout, uint32_t folder)
        : parent_(parent),
          base_(base),
          size_(size),
          layout_(layout),
          index_(folder),
          folder_(layout.streams.folders[folder]) {}

    bool Build(std::unique_ptr<ByteSource>* top, Diagnostic* failure) {
        const std::vector<HeaderCoder>& coders = folder_.coders;
        uint64_t in = 0;
        for (const HeaderCoder& coder : coders) {
            // Every stage has one output stream; 7z's coders of several
            // (none an archiver writes) are not decoded here.
            if (coder.outStreams != 1) return Damaged("a coder has several output streams", failure);
            // Input streams are numbered through all coders in order: coders with 1, 4 and 1
            // inputs start at 0, 1 and 5, with 6 in total.
            firstIns_.push_back(in);
            in += coder.inStreams;
        }
        totalIns_ = in;
        // Stage and Input index unpackSizes by coder, which works because each coder has exactly
        // one output.
        if (folder_.unpackSizes.size() != coders.size()) return Damaged("the folder's sizes are missing", failure);
        used_.assign(coders.size(), false);
        return Stage(folder_.mainOutput, top, failure);
    }

private:
    static bool Damaged(const char* why, Diagnostic* failure) {
        *failure = {ErrorKind::kDamaged, std::string("the folder's coders are not valid: ") + why};
        return false;
    }

    // The stage of coder `coder` (whose output stream has the same index).
    bool Stage(uint64_t coder, std::unique_ptr<ByteSource>* stage, Diagnostic* failure) {
        if (coder >= used_.size()) return Damaged("a stream joins no coder", failure);
        // Each coder's output feeds one input: a coder met twice is a loop.
        if (used_[coder]) return Damaged("the coders join in a loop", failure);
        // Marked before the inputs are built, so a loop is caught on the way round: if coders 0
        // and 1 feed each other, Stage(0) leads to Stage(1) and then back to Stage(0), which is
        // refused. It also limits the recursion to the number of coders.
        used_[coder] = true;
        const HeaderCoder& header = folder_.coders[coder];
        const StageMethod* method = FindStageMethod(header.method);
        if (method == nullptr) {
            *failure = {ErrorKind::kUnsupported, "the folder has a coder that is not supported"};
            return false;
        }
        StageSetup setup;
        // Points into the layout, not at a copy of the coder.
        setup.coder = &header;
        setup.outSize = folder_.unpackSizes[coder];
        for (uint64_t k = 0; k < header.inStreams; ++k) {
            std::unique_ptr<ByteSource> input;
            uint64_t inSize = 0;
            // Inputs are added in the header's order, with the size of each at the same index.
            if (!Input(firstIns_[coder] + k, &input, &inSize, failure)) return false;
            setup.inputs.push_back(std::move(input));
            setup.inSizes.push_back(inSize);
        }
        return method->make(std::move(setup), stage, failure);
    }

    // The source of the folder's input stream `in`: the coder a bind pair
    // joins to it, or the packed stream that feeds it.
    bool Input(uint64_t in, std::unique_ptr<ByteSource>* source, uint64_t* size, Diagnostic* failure) {
        for (const BindPair& pair : folder_.bindPairs) {
            if (pair.in != in) continue;
            if (pair.out >= folder_.unpackSizes.size()) return Damaged("a stream joins no coder", failure);
            *size = folder_.unpackSizes[pair.out];
            return Stage(pair.out, source, failure);
        }
        // Not fed by a coder: by a packed stream.
        size_t which = 0;
        const std::vector<uint64_t>& packed = folder_.packedInputs;
        if (!packed.empty()) {
            const auto found = std::find(packed.begin(), packed.end(), in);
            if (found == packed.end()) return Damaged("an input stream is fed by nothing", failure);
            // The place in packedInputs says which of the folder's packed streams feeds the input:
            // with {2, 0}, input 0 takes the second one.
            which = static_cast<size_t>(found - packed.begin());
        } else if (folder_.packedStreams != 1 || packedFed_) {
            // Without a list there may be just one packed stream, and only one input may take it;
            // a second would read the same bytes again.
            return Damaged("an input stream is fed by nothing", failure);
        }
        packedFed_ = true;
        if (in >= totalIns_) return Damaged("an input stream is fed by nothing", failure);
        const size_t first = layout_.firstPacks[index_];
        const std::vector<uint64_t>& sizes = layout_.streams.packSizes;
        if (first + which >= sizes.size()) return Damaged("a packed stream is missing", failure);
        // Packed streams lie one after another, so the sizes before this one are added: a folder
        // at 1000 with sizes 300 and 200 has its second stream at 1300, counted from base_.
        uint64_t offset = layout_.packOffsets[index_];
        for (size_t k = 0; k < which; ++k) offset += sizes[first + k];
        *size = sizes[first + which];
        // Subtracting avoids the overflow that offset plus size could have. With 1000 bytes in all
        // and an offset of 900, a size of 200 exceeds the 100 left.
        if (offset > size_ || *size > size_ - offset) {
            *failure = {ErrorKind::kDamaged, "the archive ends inside the packed data"};
            return false;
        }
        *source = std::make_unique<PackedSource>(parent_, base_ + offset, *size);
        return true;
    }

    ParentIO& parent_;
    uint64_t base_;
    uint64_t size_;
    const FolderLayout& layout_;
    uint32_t index_;
    const HeaderFolder& folder_;
    std::vector<uint64_t> firstIns_;  // each coder's first input stream
    uint64_t totalIns_ = 0;
    std::vector<bool> used_;
    bool packedFed_ = false;  // the one packed stream, without packedInputs, feeds an input
};

}  // namespace

bool FolderDecoder::Make(ParentIO& parent, uint64_t base, uint64_t size, const FolderLayout& layout, uint32_t folder,
                         std::unique_ptr<FolderDecoder>* decoder, Diagnostic* failure) {
    // Building the chain allocates in many places; running out of memory anywhere in it becomes an
    // ordinary failure, and `*decoder` is set only on success.
    try {
        if (folder >= layout.streams.folders.size() || folder >= layout.firstPacks.size()) {
            *failure = {ErrorKind::kDamaged, "the folder is not in the header"};
            return false;
        }
        std::unique_ptr<FolderDecoder> made(new FolderDecoder);
        if (!ChainBuilder(parent, base, size, layout, folder).Build(&made->top_, failure)) return false;
        made->unpackSize_ = layout.streams.folders[folder].unpackSize();
        *decoder = std::move(made);
        return true;
    } catch (const std::bad_alloc&) {
        *failure = {ErrorKind::kNoMemory, "no memory to decode the folder"};
        return false;
    }
}

int32_t FolderDecoder::Read(uint8_t* buffer, size_t count, size_t* got, Diagnostic* failure) {
    *got = 0;
    // A chain that has failed is not read again, since its stages may have stopped halfway.
    if (failure_.kind != ErrorKind::kNone) {
        *failure = failure_;
        return StatusFor(failure_.kind);
    }
    // The end is decided by the unpacked size, not by the stage, so a folder of size 0 ends at
    // once without reading a stage.
    if (position_ == unpackSize_) return kEndOfData;
    const auto want = static_cast<size_t>(std::min<uint64_t>(count, unpackSize_ - position_));
    int32_t status = kOk;
    try {
        status = top_->Read(buffer, want, got, failure);
    } catch (const std::bad_alloc&) {
        *failure = {ErrorKind::kNoMemory, "no memory to decode the folder"};
        status = kErrNoMemory;
    }
    // Bytes are still owed here, so an end reported by the stage is damage and must not reach the
    // caller as a normal end.
    if (status == kEndOfData) {
        *failure = {ErrorKind::kDamaged, "the data ends early"};
        status = kErrDamaged;
    }
    if (status != kOk) {
        *got = 0;
        failure_ = *failure;
        return status;
    }
    position_ += *got;
    return kOk;
}

// The coders only run forward, so skipped bytes are decoded like others. Skipping 150000 bytes
// takes reads of up to 65536, 65536 and 18928. A count of 0 allocates nothing.
int32_t FolderDecoder::Skip(uint64_t count, Diagnostic* failure) {
    std::unique_ptr<uint8_t[]> scratch;
    while (count > 0) {
        if (!scratch) scratch.reset(new (std::nothrow) uint8_t[kSkipBuffer]);
        if (!scratch) {
            *failure = {ErrorKind::kNoMemory, "no memory to decode the folder"};
            return kErrNoMemory;
        }
        size_t got = 0;
        const int32_t status =
            Read(scratch.get(), static_cast<size_t>(std::min<uint64_t>(count, kSkipBuffer)), &got, failure);
        // Read reports the end only at the folder's unpacked size, so the skip was asked to go
        // beyond it.
        if (status == kEndOfData) {
            *failure = {ErrorKind::kDamaged, "the data ends early"};
            return kErrDamaged;
        }
        if (status != kOk) return status;
        count -= got;
    }
    return kOk;
}

}  // namespace refhost
