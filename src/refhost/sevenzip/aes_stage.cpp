/*
 * Turns the encrypted input of one AES coder into a pull source of plain bytes. MakeAesStage
 * checks the coder's streams and properties, fetches the password and builds an AesStage with the
 * derived key. Each Read of that stage serves bytes already decrypted, and refills and decrypts
 * its one fixed buffer only when none are left.
 */
#include "refhost/sevenzip/aes_stage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "refhost/backend/password_source.h"
#include "refhost/sevenzip/aes_cbc.h"
#include "refhost/sevenzip/aes_key_cache.h"

namespace refhost {

namespace {

constexpr size_t kBuffer = 64 * 1024;

int32_t Fail(ErrorKind kind, const char* why, Diagnostic* failure) {
    *failure = {kind, why};
    return StatusFor(kind);
}

bool Refuse(ErrorKind kind, const char* why, Diagnostic* failure) {
    *failure = {kind, why};
    return false;
}

// The input decrypted a buffer at a time; the bytes short of a whole block
// at its end wait for the next read of the input.
class AesStage final : public ByteSource {
public:
    AesStage(std::unique_ptr<ByteSource> input, const SecretBytes& key, const AesCoderProperties& aes, uint64_t outSize)
        : input_(std::move(input)), decryptor_(key, aes.iv), buffer_(kBuffer), remaining_(outSize) {}
    // The buffer still holds decrypted data, so it is overwritten before its memory is freed.
    ~AesStage() override { Wipe(buffer_.data(), buffer_.size()); }
    AesStage(const AesStage&) = delete;
    AesStage& operator=(const AesStage&) = delete;

    int32_t Read(uint8_t* buffer, size_t count, size_t* got, Diagnostic* failure) override {
        *got = 0;
        // The end comes from the declared size, not from the input: with an output size of 20 and
        // 32 bytes decrypted, the last 12 are padding and are never handed out.
        if (remaining_ == 0) return kEndOfData;
        // One read may bring less than a block, so this repeats: 10 bytes decrypt nothing, 10 more
        // make 20, of which 16 are decrypted and 4 wait.
        while (begin_ == decrypted_) {
            if (inputEnded_) return Fail(ErrorKind::kDamaged, "the encrypted data ends early", failure);
            // The partial block goes to the front, and more input after it.
            const size_t tail = end_ - decrypted_;
            std::memmove(buffer_.data(), buffer_.data() + decrypted_, tail);
            begin_ = 0;
            decrypted_ = 0;
            end_ = tail;
            size_t read = 0;
            const int32_t status = input_->Read(buffer_.data() + end_, buffer_.size() - end_, &read, failure);
            if (status == kEndOfData) {
                inputEnded_ = true;
                // Nothing is decrypted at this point, so the loop condition still holds and the
                // next pass reports the damage.
                continue;
            }
            if (status != kOk) return status;
            end_ += read;
            const size_t whole = end_ - end_ % kAesBlockSize;
            // The tail moved to the front was never decrypted, so each block passes through once
            // and in stream order, as CBC chaining needs.
            decryptor_.Decrypt(buffer_.data(), whole);
            decrypted_ = whole;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>({count, decrypted_ - begin_, remaining_}));
        std::memcpy(buffer, buffer_.data() + begin_, n);
        begin_ += n;
        remaining_ -= n;
        *got = n;
        return kOk;
    }

private:
    std::unique_ptr<ByteSource> input_;
    AesCbcDecryptor decryptor_;
    std::vector<uint8_t> buffer_;
    // Kept throughout: begin_ <= decrypted_ <= end_ <= buffer_.size().
    size_t begin_ = 0;      // first decrypted byte not handed out
    size_t decrypted_ = 0;  // end of the decrypted bytes
    size_t end_ = 0;        // end of the bytes read
    bool inputEnded_ = false;
    uint64_t remaining_;
};

}  // namespace

bool MakeAesStage(StageSetup&& setup, std::unique_ptr<ByteSource>* stage, Diagnostic* failure) {
    if (setup.inputs.size() != 1 || setup.inSizes.size() != 1)
        return Refuse(ErrorKind::kDamaged, "a coder has other streams than its method", failure);
    AesCoderProperties aes;
    switch (ReadAesProperties(setup.coder->properties, &aes)) {
        case AesPropertiesFault::kNone: break;
        case AesPropertiesFault::kMalformed:
            return Refuse(ErrorKind::kDamaged, "the AES coder's properties are not valid", failure);
        case AesPropertiesFault::kUnsupported:
            return Refuse(ErrorKind::kUnsupported, "the AES coder's key derivation takes more rounds than allowed",
                          failure);
    }
    // Asked for only once the properties are accepted, so an unsupported coder is reported as that
    // and not as a missing password.
    SecretBytes password;
    if (!ArchivePassword(&password))
        return Refuse(ErrorKind::kEncrypted, "it is encrypted and no password was given", failure);
    // Covers the stage's buffer as well as the stage itself; on failure `*stage` is unchanged, but
    // the input may already be consumed.
    try {
        *stage = std::make_unique<AesStage>(std::move(setup.inputs[0]), AesKeyFor(aes, password), aes, setup.outSize);
    } catch (const std::bad_alloc&) {
        return Refuse(ErrorKind::kNoMemory, "no memory for the AES decoder", failure);
    }
    return true;
}

// One AES coder anywhere in the chain is enough; DecodedEntries::Fail relies on this to report
// damage as a possible wrong password.
bool FolderIsEncrypted(const HeaderFolder& folder) {
    return std::any_of(folder.coders.begin(), folder.coders.end(),
                       [](const HeaderCoder& coder) { return coder.method == kAesMethod; });
}

}  // namespace refhost
