// The stages the folder decoder has: Copy; LZMA and LZMA2 through liblzma's
// raw decoder, with the branch filters and Delta that liblzma has joined to
// its chain (over stored LZMA2 chunks of their input when no LZMA decoder
// is below them); the RISC-V branch filter, decoded here; Deflate64,
// decoded here too (deflate64_stage.h); and AES-256 (aes_stage.h).
#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "refhost/sevenzip/aes_key.h"
#include "refhost/sevenzip/aes_stage.h"
#include "refhost/sevenzip/coder_stage.h"
#include "refhost/sevenzip/deflate64_stage.h"
#include "refhost/sevenzip/riscv_filter.h"
#include "refhost/stream/little_endian.h"

namespace refhost {

namespace {

constexpr size_t kInputBuffer = 64 * 1024;

bool Refuse(ErrorKind kind, const char* why, Diagnostic* failure) {
    *failure = {kind, why};
    return false;
}

int32_t Fail(ErrorKind kind, const char* why, Diagnostic* failure) {
    *failure = {kind, why};
    return StatusFor(kind);
}

// The packed bytes as they are.
class CopyStage final : public ByteSource {
public:
    CopyStage(std::unique_ptr<ByteSource> input, uint64_t size) : input_(std::move(input)), remaining_(size) {}

    int32_t Read(uint8_t* buffer, size_t count, size_t* got, Diagnostic* failure) override {
        *got = 0;
        if (remaining_ == 0) return kEndOfData;
        const int32_t status = input_->Read(buffer, std::min<uint64_t>(count, remaining_), got, failure);
        if (status == kEndOfData) return Fail(ErrorKind::kDamaged, "the data ends early", failure);
        if (status == kOk) remaining_ -= *got;
        return status;
    }

private:
    std::unique_ptr<ByteSource> input_;
    uint64_t remaining_;
};

// liblzma's raw decoder: LZMA or LZMA2 over the input, and the filters the
// coders above it in the folder have added, each on the output of the one
// below. The filters run inside liblzma, which needs one of them to be
// LZMA or LZMA2.
class LzmaChain final : public ByteSource {
public:
    LzmaChain(std::unique_ptr<ByteSource> input, lzma_filter coder, uint64_t outSize)
        : input_(std::move(input)), remaining_(outSize) {
        filters_[0] = coder;
        filters_[1].id = LZMA_VLI_UNKNOWN;
        count_ = 1;
    }
    ~LzmaChain() override {
        lzma_end(&stream_);
        for (size_t k = 0; k < count_; ++k) std::free(filters_[k].options);
    }
    LzmaChain(const LzmaChain&) = delete;
    LzmaChain& operator=(const LzmaChain&) = delete;

    // Whether liblzma's chain takes no more filters.
    bool full() const { return count_ == LZMA_FILTERS_MAX; }
    // Adds `filter` on the chain's output, unless full; before the first read.
    void Add(lzma_filter filter) {
        std::move_backward(filters_.begin(), filters_.begin() + count_ + 1, filters_.begin() + count_ + 2);
        filters_[0] = filter;
        ++count_;
    }

    int32_t Read(uint8_t* buffer, size_t count, size_t* got, Diagnostic* failure) override {
        *got = 0;
        if (remaining_ == 0) return kEndOfData;
        if (!started_) {
            const lzma_ret ret = lzma_raw_decoder(&stream_, filters_.data());
            if (ret == LZMA_MEM_ERROR) return Fail(ErrorKind::kNoMemory, "no memory for the LZMA decoder", failure);
            if (ret != LZMA_OK) return Fail(ErrorKind::kDamaged, "the coders' properties are not valid", failure);
            started_ = true;
            input_buffer_.reset(new uint8_t[kInputBuffer]);
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(count, remaining_));
        stream_.next_out = buffer;
        stream_.avail_out = want;
        while (stream_.avail_out == want) {
            if (stream_.avail_in == 0 && !inputEnded_) {
                size_t read = 0;
                const int32_t status = input_->Read(input_buffer_.get(), kInputBuffer, &read, failure);
                if (status == kEndOfData) {
                    inputEnded_ = true;
                } else if (status != kOk) {
                    return status;
                }
                stream_.next_in = input_buffer_.get();
                stream_.avail_in = read;
            }
            const lzma_ret ret = lzma_code(&stream_, inputEnded_ ? LZMA_FINISH : LZMA_RUN);
            if (ret == LZMA_STREAM_END) {
                if (want - stream_.avail_out < remaining_)
                    return Fail(ErrorKind::kDamaged, "the data ends early", failure);
                break;
            }
            if (ret == LZMA_MEM_ERROR) return Fail(ErrorKind::kNoMemory, "no memory for the LZMA decoder", failure);
            // liblzma says LZMA_BUF_ERROR when its input ended and it can
            // give no more.
            if (ret == LZMA_BUF_ERROR) return Fail(ErrorKind::kDamaged, "the data ends early", failure);
            if (ret != LZMA_OK) return Fail(ErrorKind::kDamaged, "the LZMA data is damaged", failure);
        }
        *got = want - stream_.avail_out;
        remaining_ -= *got;
        return kOk;
    }

private:
    std::unique_ptr<ByteSource> input_;
    std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters_{};
    size_t count_ = 0;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool started_ = false;
    std::unique_ptr<uint8_t[]> input_buffer_;
    bool inputEnded_ = false;
    uint64_t remaining_;
};

// The filter's options from the coder's properties, as liblzma reads them
// (7z stores them as the xz format does); false for properties it refuses.
bool DecodeProperties(lzma_vli id, const HeaderCoder& coder, lzma_filter* filter) {
    *filter = {id, nullptr};
    return lzma_properties_decode(filter, nullptr, coder.properties.data(), coder.properties.size()) == LZMA_OK;
}

bool OneInput(const StageSetup& setup, Diagnostic* failure) {
    if (setup.inputs.size() != 1 || setup.inSizes.size() != 1)
        return Refuse(ErrorKind::kDamaged, "a coder has other streams than its method", failure);
    return true;
}

template <lzma_vli kId>
bool MakeLzma(StageSetup&& setup, std::unique_ptr<ByteSource>* stage, Diagnostic* failure) {
    if (!OneInput(setup, failure)) return false;
    lzma_filter filter;
    if (!DecodeProperties(kId == LZMA_FILTER_LZMA1 ? LZMA_FILTER_LZMA1EXT : kId, *setup.coder, &filter))
        return Refuse(ErrorKind::kDamaged, "the LZMA coder's properties are not valid", failure);
    auto* options = static_cast<lzma_options_lzma*>(filter.options);
    // A dictionary larger than the output is never used; a forged one is
    // not allocated.
    const uint64_t needed = std::max<uint64_t>(setup.outSize, LZMA_DICT_SIZE_MIN);
    if (options->dict_size > needed) options->dict_size = static_cast<uint32_t>(needed);
    if (kId == LZMA_FILTER_LZMA1) {
        // 7z gives LZMA's unpacked size, and the data may also end with a mark.
        options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        options->ext_size_low = static_cast<uint32_t>(setup.outSize);
        options->ext_size_high = static_cast<uint32_t>(setup.outSize >> 32);
    }
    try {
        *stage = std::make_unique<LzmaChain>(std::move(setup.inputs[0]), filter, setup.outSize);
    } catch (const std::bad_alloc&) {
        std::free(filter.options);
        return Refuse(ErrorKind::kNoMemory, "no memory for the LZMA decoder", failure);
    }
    return true;
}

// The input's bytes framed as LZMA2's stored chunks, so that liblzma's
// filters, which it runs only above LZMA or LZMA2, decode bytes that come
// from any other stage.
class StoredChunks final : public ByteSource {
public:
    explicit StoredChunks(std::unique_ptr<ByteSource> input) : input_(std::move(input)) {}

    int32_t Read(uint8_t* buffer, size_t count, size_t* got, Diagnostic* failure) override {
        *got = 0;
        if (ended_) return kEndOfData;
        if (count < kHeader + 1) return Fail(ErrorKind::kOther, "the chunk buffer is too small", failure);
        size_t n = 0;
        const int32_t status = input_->Read(buffer + kHeader, std::min(count - kHeader, kChunk), &n, failure);
        if (status == kEndOfData) {
            buffer[0] = 0x00;  // LZMA2's end mark
            ended_ = true;
            *got = 1;
            return kOk;
        }
        if (status != kOk) return status;
        // A stored chunk, the first resetting the dictionary; its size less
        // one, big-endian.
        buffer[0] = first_ ? 0x01 : 0x02;
        buffer[1] = static_cast<uint8_t>((n - 1) >> 8);
        buffer[2] = static_cast<uint8_t>((n - 1) & 0xFF);
        first_ = false;
        *got = kHeader + n;
        return kOk;
    }

private:
    static constexpr size_t kHeader = 3;
    static constexpr size_t kChunk = 64 * 1024;  // the most one stored chunk holds
    std::unique_ptr<ByteSource> input_;
    bool first_ = true;
    bool ended_ = false;
};

// LZMA2 over stored chunks of the bytes of `input`, which holds `size`.
bool MakeStoredLzma2(std::unique_ptr<ByteSource> input, uint64_t size, std::unique_ptr<ByteSource>* stage,
                     Diagnostic* failure) {
    auto* options = static_cast<lzma_options_lzma*>(std::calloc(1, sizeof(lzma_options_lzma)));
    if (options == nullptr) return Refuse(ErrorKind::kNoMemory, "no memory for the LZMA decoder", failure);
    // Stored chunks refer to nothing before them: the smallest dictionary.
    options->dict_size = LZMA_DICT_SIZE_MIN;
    try {
        *stage = std::make_unique<LzmaChain>(std::make_unique<StoredChunks>(std::move(input)),
                                             lzma_filter{LZMA_FILTER_LZMA2, options}, size);
    } catch (const std::bad_alloc&) {
        std::free(options);
        return Refuse(ErrorKind::kNoMemory, "no memory for the LZMA decoder", failure);
    }
    return true;
}

// A filter liblzma has joins the LZMA or LZMA2 decoder below it, or one
// made for it over any other input.
template <lzma_vli kId>
bool MakeLzmaFilter(StageSetup&& setup, std::unique_ptr<ByteSource>* stage, Diagnostic* failure) {
    if (!OneInput(setup, failure)) return false;
    if (setup.inSizes[0] != setup.outSize) return Refuse(ErrorKind::kDamaged, "a filter's sizes do not match", failure);
    auto* chain = dynamic_cast<LzmaChain*>(setup.inputs[0].get());
    if (chain == nullptr || chain->full()) {
        if (!MakeStoredLzma2(std::move(setup.inputs[0]), setup.outSize, &setup.inputs[0], failure)) return false;
        chain = static_cast<LzmaChain*>(setup.inputs[0].get());
    }
    lzma_filter filter;
    if (!DecodeProperties(kId, *setup.coder, &filter))
        return Refuse(ErrorKind::kDamaged, "a filter's properties are not valid", failure);
    chain->Add(filter);
    *stage = std::move(setup.inputs[0]);
    return true;
}

// The RISC-V branch filter over any input: a buffer decoded as it fills,
// its last few bytes held back until the bytes after them are read.
class RiscvStage final : public ByteSource {
public:
    RiscvStage(std::unique_ptr<ByteSource> input, uint32_t start)
        : input_(std::move(input)), buffer_(new uint8_t[kInputBuffer]), position_(start) {}

    int32_t Read(uint8_t* buffer, size_t count, size_t* got, Diagnostic* failure) override {
        *got = 0;
        while (begin_ == done_) {
            if (inputEnded_) {
                if (done_ == end_) return kEndOfData;
                done_ = end_;  // the last bytes begin no instruction
                break;
            }
            // The bytes held back go to the front, and more come after them.
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
            position_ += static_cast<uint32_t>(begin_);
            end_ -= begin_;
            done_ -= begin_;
            begin_ = 0;
            size_t read = 0;
            const int32_t status = input_->Read(buffer_.get() + end_, kInputBuffer - end_, &read, failure);
            if (status == kEndOfData) {
                inputEnded_ = true;
                continue;
            }
            if (status != kOk) return status;
            end_ += read;
            done_ += DecodeRiscv(buffer_.get() + done_, end_ - done_, position_ + static_cast<uint32_t>(done_));
        }
        const size_t n = std::min(count, done_ - begin_);
        std::memcpy(buffer, buffer_.get() + begin_, n);
        begin_ += n;
        *got = n;
        return kOk;
    }

private:
    std::unique_ptr<ByteSource> input_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t position_;  // of the buffer's first byte in the stream, with the start offset
    size_t begin_ = 0;   // first byte not handed out
    size_t done_ = 0;    // end of the bytes decoded
    size_t end_ = 0;     // end of the bytes read
    bool inputEnded_ = false;
};

bool MakeCopy(StageSetup&& setup, std::unique_ptr<ByteSource>* stage, Diagnostic* failure) {
    if (!OneInput(setup, failure)) return false;
    if (setup.inSizes[0] != setup.outSize) return Refuse(ErrorKind::kDamaged, "a Copy coder's sizes differ", failure);
    *stage = std::make_unique<CopyStage>(std::move(setup.inputs[0]), setup.outSize);
    return true;
}

bool MakeRiscv(StageSetup&& setup, std::unique_ptr<ByteSource>* stage, Diagnostic* failure) {
    if (!OneInput(setup, failure)) return false;
    if (setup.inSizes[0] != setup.outSize) return Refuse(ErrorKind::kDamaged, "a filter's sizes do not match", failure);
    const std::vector<uint8_t>& properties = setup.coder->properties;
    // No properties, or the start offset in four bytes.
    if (!properties.empty() && properties.size() != 4)
        return Refuse(ErrorKind::kDamaged, "the RISC-V filter's properties are not valid", failure);
    const uint32_t start = properties.empty() ? 0 : LittleEndian32(properties.data());
    if (start % 2 != 0) return Refuse(ErrorKind::kDamaged, "the RISC-V filter's start offset is odd", failure);
    *stage = std::make_unique<RiscvStage>(std::move(setup.inputs[0]), start);
    return true;
}

const StageMethod kMethods[] = {
    {kCopyMethod, MakeCopy, true, false},
    {kLzmaMethod, MakeLzma<LZMA_FILTER_LZMA1>, true, false},
    {kLzma2Method, MakeLzma<LZMA_FILTER_LZMA2>, true, false},
    {{0x03}, MakeLzmaFilter<LZMA_FILTER_DELTA>, true, true},
    {{0x03, 0x03, 0x01, 0x03}, MakeLzmaFilter<LZMA_FILTER_X86>, true, true},
    {{0x03, 0x03, 0x02, 0x05}, MakeLzmaFilter<LZMA_FILTER_POWERPC>, true, true},
    {{0x03, 0x03, 0x04, 0x01}, MakeLzmaFilter<LZMA_FILTER_IA64>, true, true},
    {{0x03, 0x03, 0x05, 0x01}, MakeLzmaFilter<LZMA_FILTER_ARM>, true, true},
    {{0x03, 0x03, 0x07, 0x01}, MakeLzmaFilter<LZMA_FILTER_ARMTHUMB>, true, true},
    {{0x03, 0x03, 0x08, 0x05}, MakeLzmaFilter<LZMA_FILTER_SPARC>, true, true},
    {{0x0A}, MakeLzmaFilter<LZMA_FILTER_ARM64>, false, true},
    {{0x0B}, MakeRiscv, false, true},
    {{0x04, 0x01, 0x09}, MakeDeflate64Stage, false, false},
    {kAesMethod, MakeAesStage, false, false},
};

}  // namespace

const StageMethod* FindStageMethod(const std::vector<uint8_t>& id) {
    for (const StageMethod& method : kMethods) {
        if (method.id == id) return &method;
    }
    return nullptr;
}

}  // namespace refhost
