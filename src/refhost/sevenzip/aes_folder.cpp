/*
 * Decodes one AES-encrypted 7z folder as a forward-only stream. Readable accepts a folder by
 * walking its coder bindings and mapping the coders to liblzma filters; the constructor repeats
 * that walk to set up either a raw decoder or plain copying. Read pulls decrypted input through
 * Refill, decompresses it if needed and moves position_ on, and SkipTo is built on Read. The CBC
 * chain and the decoder only move forward, so going back takes a new reader. A failure is kept in
 * failure_ and returned by later reads.
 */
#include "refhost/sevenzip/aes_folder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace refhost {

namespace {

constexpr size_t kInput = 64 * 1024;

struct Stage {
    lzma_vli id;
    bool compressor;
};

// The liblzma filter of a 7z method id; false for one it does not read.
bool LzmaStage(const std::vector<uint8_t>& method, Stage* stage) {
    struct Known {
        std::vector<uint8_t> method;
        Stage stage;
    };
    static const Known kKnown[] = {
        {{0x03, 0x01, 0x01}, {LZMA_FILTER_LZMA1, true}},
        {{0x21}, {LZMA_FILTER_LZMA2, true}},
        {{0x03, 0x03, 0x01, 0x03}, {LZMA_FILTER_X86, false}},
        {{0x03, 0x03, 0x02, 0x05}, {LZMA_FILTER_POWERPC, false}},
        {{0x03, 0x03, 0x04, 0x01}, {LZMA_FILTER_IA64, false}},
        {{0x03, 0x03, 0x05, 0x01}, {LZMA_FILTER_ARM, false}},
        {{0x03, 0x03, 0x07, 0x01}, {LZMA_FILTER_ARMTHUMB, false}},
        {{0x03, 0x03, 0x08, 0x05}, {LZMA_FILTER_SPARC, false}},
        {{0x0A}, {LZMA_FILTER_ARM64, false}},
        {{0x03}, {LZMA_FILTER_DELTA, false}},
    };
    for (const Known& known : kKnown) {
        // Whole ids are compared because one can begin another: the one-byte delta id is also the
        // first byte of the LZMA1 id.
        if (known.method == method) {
            *stage = known.stage;
            return true;
        }
    }
    return false;
}

// The coders of `folder` from its output to its packed stream, following
// its bindings; empty when it is not a chain of one-in, one-out coders
// over one packed stream.
std::vector<size_t> Chain(const HeaderFolder& folder) {
    const size_t coders = folder.coders.size();
    for (const HeaderCoder& coder : folder.coders) {
        if (coder.inStreams != 1 || coder.outStreams != 1) return {};
    }
    if (folder.packedStreams != 1 || folder.bindPairs.size() + 1 != coders || folder.unpackSizes.size() != coders)
        return {};
    // With one stream each way, a coder's in and out indexes are its own.
    std::vector<size_t> chain{folder.mainOutput};
    std::vector<bool> seen(coders, false);
    seen[folder.mainOutput] = true;
    // Each pair names a bound input and the output that feeds it. With three coders, mainOutput 2
    // and pairs (2,1) and (1,0), the walk gives 2, 1, 0 and stops, as input 0 is unbound. Without
    // seen, bindings that form a loop would keep it going forever.
    for (;;) {
        const size_t in = chain.back();
        const auto bound = std::find_if(folder.bindPairs.begin(), folder.bindPairs.end(),
                                        [in](const auto& pair) { return pair.first == in; });
        if (bound == folder.bindPairs.end()) break;
        if (bound->second >= coders || seen[bound->second]) return {};
        seen[bound->second] = true;
        chain.push_back(static_cast<size_t>(bound->second));
    }
    // A shorter chain means that some coder does not lead to the output.
    return chain.size() == coders ? chain : std::vector<size_t>{};
}

// The filters, in liblzma's order (as encoding applies them), of the
// coders between the folder's output and its AES coder, Copy left out.
bool Filters(const HeaderFolder& folder, const std::vector<size_t>& chain, std::vector<lzma_filter>* filters) {
    for (size_t k = 0; k + 1 < chain.size(); ++k) {
        const HeaderCoder& coder = folder.coders[chain[k]];
        if (IsCopyCoder(coder)) continue;
        Stage stage{};
        if (!LzmaStage(coder.method, &stage)) return false;
        // Only the last stage may compress, and it must.
        if (stage.compressor != (k + 2 == chain.size())) return false;
        filters->push_back({stage.id, nullptr});
    }
    return filters->size() < LZMA_FILTERS_MAX;
}

// Given no allocator, liblzma allocates the options with malloc, so free releases them; filters
// not decoded yet hold null, which free ignores.
void FreeOptions(std::vector<lzma_filter>* filters) {
    for (lzma_filter& filter : *filters) std::free(filter.options);
}

}  // namespace

bool FolderIsEncrypted(const HeaderFolder& folder) {
    return std::any_of(folder.coders.begin(), folder.coders.end(),
                       [](const HeaderCoder& coder) { return coder.method == kAesMethod; });
}

bool AesFolderReader::Readable(const HeaderFolder& folder, AesCoderProperties* aes) {
    const std::vector<size_t> chain = Chain(folder);
    // AES must stand on the packed stream and appear once, because the reader decrypts a single
    // time, before any other stage.
    if (chain.empty() || folder.coders[chain.back()].method != kAesMethod) return false;
    for (size_t k = 0; k + 1 < chain.size(); ++k) {
        if (folder.coders[chain[k]].method == kAesMethod) return false;
    }
    std::vector<lzma_filter> filters;
    if (!Filters(folder, chain, &filters)) return false;
    return ReadAesProperties(folder.coders[chain.back()].properties, aes) == AesPropertiesFault::kNone;
}

// packed_ drops a partial last block, as CBC works on whole blocks: a packSize of 100 leaves 96
// bytes to read. A coder or decoder that cannot be set up is recorded in failure_, which the first
// Read returns.
AesFolderReader::AesFolderReader(ParentIO& parent, uint64_t packOffset, uint64_t packSize, const HeaderFolder& folder,
                                 const SecretBytes& key, const AesCoderProperties& aes)
    : parent_(parent),
      packOffset_(packOffset),
      packed_(packSize - packSize % kAesBlockSize),
      unpackSize_(folder.unpackSize()),
      decryptor_(key, aes.iv) {
    const std::vector<size_t> chain = Chain(folder);
    std::vector<lzma_filter> filters;
    if (!Filters(folder, chain, &filters)) {
        failure_ = {ErrorKind::kUnsupported, "the folder's coders are not read here"};
        return;
    }
    raw_ = filters.empty();
    if (raw_) return;
    // k counts filters and c counts coders; they part at a Copy coder, which has no filter.
    size_t k = 0;
    for (size_t c = 0; c + 1 < chain.size(); ++c) {
        const HeaderCoder& coder = folder.coders[chain[c]];
        if (IsCopyCoder(coder)) continue;
        if (lzma_properties_decode(&filters[k], nullptr, coder.properties.data(), coder.properties.size()) != LZMA_OK) {
            FreeOptions(&filters);
            failure_ = {ErrorKind::kDamaged, "a coder's properties are malformed"};
            return;
        }
        ++k;
    }
    // A dictionary larger than the output is never used; a forged one is
    // not allocated.
    auto* lzma = static_cast<lzma_options_lzma*>(filters.back().options);
    // A 100-byte folder that declares a 64 MiB dictionary gets LZMA_DICT_SIZE_MIN, 4096 bytes. The
    // cast cannot truncate, since needed is then below the 32-bit dict_size.
    const uint64_t needed = std::max<uint64_t>(unpackSize_, LZMA_DICT_SIZE_MIN);
    if (lzma->dict_size > needed) lzma->dict_size = static_cast<uint32_t>(needed);
    filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
    started_ = lzma_raw_decoder(&stream_, filters.data()) == LZMA_OK;
    filters.pop_back();
    FreeOptions(&filters);
    if (!started_) failure_ = {ErrorKind::kNoMemory, "the decoder cannot start"};
}

AesFolderReader::~AesFolderReader() {
    if (started_) lzma_end(&stream_);
    Wipe(input_.data(), input_.size());
}

int32_t AesFolderReader::Fail(ErrorKind kind, const char* why, Diagnostic* failure) {
    failure_ = {kind, why};
    *failure = failure_;
    return StatusFor(kind);
}

// Overwrites the buffer from its start, so Read calls it only when the input is used up. Pieces
// must be decrypted once each and in order, since every CBC block depends on the one before it.
int32_t AesFolderReader::Refill(Diagnostic* failure) {
    if (input_.empty()) input_.resize(kInput);
    // kInput, packed_ and consumed_ are multiples of the block size, so count is one too, as
    // Decrypt requires.
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(kInput, packed_ - consumed_));
    inputAt_ = 0;
    inputEnd_ = 0;
    if (count == 0) return kEndOfData;
    uint32_t got = 0;
    if (parent_.ReadAt(packOffset_ + consumed_, input_.data(), count, &got) != kOk)
        return Fail(ErrorKind::kIo, "cannot read the archive's stream", failure);
    if (got != count) return Fail(ErrorKind::kDamaged, "the archive ends inside the data", failure);
    decryptor_.Decrypt(input_.data(), count);
    consumed_ += count;
    inputEnd_ = count;
    return kOk;
}

int32_t AesFolderReader::Read(uint8_t* out, size_t count, size_t* got, Diagnostic* failure) {
    *got = 0;
    if (failure_.kind != ErrorKind::kNone) {
        *failure = failure_;
        return StatusFor(failure_.kind);
    }
    // The cap also keeps the last AES block's padding from being handed out when no decompressor
    // runs.
    count = static_cast<size_t>(std::min<uint64_t>(count, unpackSize_ - position_));
    if (count == 0) return kEndOfData;
    // The decompressor can take in a whole buffer without giving a byte, so this repeats until
    // there is output; kOk comes with at least one byte.
    while (*got == 0) {
        if (inputAt_ == inputEnd_) {
            const int32_t status = Refill(failure);
            if (status == kEndOfData)
                return Fail(ErrorKind::kEncrypted, "the data ends early: wrong password? (or damaged data)", failure);
            if (status != kOk) return status;
        }
        if (raw_) {
            const size_t n = std::min(count, inputEnd_ - inputAt_);
            std::memcpy(out, input_.data() + inputAt_, n);
            inputAt_ += n;
            *got = n;
            break;
        }
        stream_.next_in = input_.data() + inputAt_;
        stream_.avail_in = inputEnd_ - inputAt_;
        stream_.next_out = out;
        stream_.avail_out = count;
        const lzma_ret status = lzma_code(&stream_, LZMA_RUN);
        inputAt_ = inputEnd_ - stream_.avail_in;
        *got = count - stream_.avail_out;
        if (status == LZMA_MEM_ERROR) return Fail(ErrorKind::kNoMemory, "out of memory", failure);
        // The stream may end only with the folder's last byte: with unpackSize_ 1000 and position_
        // 900, an end after 60 more bytes is a failure, after 100 it is not.
        if (status != LZMA_OK && (status != LZMA_STREAM_END || position_ + *got < unpackSize_))
            return Fail(ErrorKind::kEncrypted, "the data cannot be decoded: wrong password? (or damaged data)",
                        failure);
    }
    position_ += *got;
    return kOk;
}

int32_t AesFolderReader::SkipTo(uint64_t offset, Diagnostic* failure) {
    // The inner min keeps the subtraction from wrapping when position_ is past offset; the scratch
    // is then empty and the loop does not run.
    std::vector<uint8_t> scratch(std::min<uint64_t>(kInput, offset - std::min(offset, position_)));
    while (position_ < offset) {
        size_t got = 0;
        const int32_t status = Read(
            scratch.data(), static_cast<size_t>(std::min<uint64_t>(scratch.size(), offset - position_)), &got, failure);
        // Since offset - position_ is above zero here, this end means that offset lies beyond the
        // unpack size.
        if (status == kEndOfData) return Fail(ErrorKind::kDamaged, "the folder ends early", failure);
        if (status != kOk) return status;
    }
    return kOk;
}

}  // namespace refhost
