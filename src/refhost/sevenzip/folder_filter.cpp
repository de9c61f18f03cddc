/*
 * Pulls a folder's parallel-decoded bytes through one filter stage that is kept between reads.
 * Seek only records a target; the next Read builds the stage if there is none, decodes and drops
 * bytes up to that target, then fills the caller's buffer. position_ counts what the stage has
 * given and target_ what the caller wants next, so they differ only while bytes remain to be
 * dropped.
 */
#include "refhost/sevenzip/folder_filter.h"

#include <algorithm>
#include <new>
#include <utility>

namespace refhost {

namespace {

constexpr size_t kScratch = 64 * 1024;

// The workers' bytes as the filter's input source.
class WorkersOutput final : public ByteSource {
public:
    explicit WorkersOutput(ParallelFolder& folder) : folder_(folder) {}

    int32_t Read(uint8_t* buffer, size_t count, size_t* got, Diagnostic* failure) override {
        return folder_.Read(buffer, count, got, failure);
    }

private:
    ParallelFolder& folder_;
};

}  // namespace

FolderFilter::FolderFilter(ParallelFolder& folder, const HeaderCoder& coder, uint64_t size)
    : folder_(folder), coder_(coder), size_(size) {}

void FolderFilter::Seek(uint64_t offset) {
    // The stage cannot run backward. With position_ at 1000, a seek to 5000 keeps it and leaves
    // 4000 bytes to drop, while a seek to 400 discards it and the next Read starts again from 0.
    if (broken_ || offset < position_) stage_.reset();
    broken_ = false;
    target_ = offset;
}

int32_t FolderFilter::Restart(Diagnostic* failure) {
    stage_.reset();
    position_ = 0;
    broken_ = false;
    // A new stage has no history, so its input must be back at the folder's first byte before it
    // reads.
    if (!folder_.Seek(0)) {
        *failure = {ErrorKind::kOther, "the folder cannot start over"};
        return StatusFor(failure->kind);
    }
    const StageMethod* method = FindStageMethod(coder_.method);
    if (method == nullptr || !method->filter) {
        *failure = {ErrorKind::kUnsupported, "the folder's filter is not decoded here"};
        return StatusFor(failure->kind);
    }
    StageSetup setup;
    setup.coder = &coder_;
    setup.outSize = size_;
    try {
        setup.inputs.push_back(std::make_unique<WorkersOutput>(folder_));
        setup.inSizes.push_back(size_);
        if (!method->make(std::move(setup), &stage_, failure)) {
            stage_.reset();
            return StatusFor(failure->kind);
        }
    } catch (const std::bad_alloc&) {
        stage_.reset();
        *failure = {ErrorKind::kNoMemory, "no memory for the folder's filter"};
        return StatusFor(failure->kind);
    }
    return kOk;
}

int32_t FolderFilter::Reach(Diagnostic* failure, DecodeMeter* meter) {
    while (position_ < target_) {
        // Checked before each chunk, so a read may overrun the meter by up to one chunk. position_
        // keeps the progress, and the next Read goes on from there.
        if (meter != nullptr && meter->Spent()) return kOk;
        if (!scratch_) {
            scratch_.reset(new (std::nothrow) uint8_t[kScratch]);
            if (!scratch_) {
                *failure = {ErrorKind::kNoMemory, "no memory for the folder's filter"};
                return StatusFor(failure->kind);
            }
        }
        size_t n = 0;
        const int32_t status =
            stage_->Read(scratch_.get(), std::min<uint64_t>(kScratch, target_ - position_), &n, failure);
        // The end is damage here because the offset sought was not reached; in Read it is an
        // ordinary result.
        if (status == kEndOfData) {
            *failure = {ErrorKind::kDamaged, "the data ends early"};
            return StatusFor(failure->kind);
        }
        if (status != kOk) return status;
        position_ += n;
        if (meter != nullptr) meter->Add(n);
    }
    return kOk;
}

int32_t FolderFilter::Read(uint8_t* to, size_t count, size_t* got, Diagnostic* failure, DecodeMeter* meter) {
    *got = 0;
    if (broken_) {
        *failure = failure_;
        return StatusFor(failure_.kind);
    }
    int32_t status = kOk;
    if (!stage_) status = Restart(failure);
    if (status == kOk) status = Reach(failure, meter);
    if (status == kOk && position_ < target_) return kOk;  // the meter is spent
    if (status == kOk && count > 0) {
        status = stage_->Read(to, count, got, failure);
        if (status == kOk) position_ += *got;
        target_ = position_;
    }
    // The end of the data does not break the filter. Any other failure is stored and repeated
    // until Seek, since the stage may have stopped midway.
    if (status != kOk && status != kEndOfData) {
        broken_ = true;
        failure_ = *failure;
    }
    return status;
}

}  // namespace refhost
