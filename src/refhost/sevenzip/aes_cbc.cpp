#include "refhost/sevenzip/aes_cbc.h"

#include <nettle/cbc.h>

namespace refhost {

namespace {

// nettle's CBC takes the block cipher as a function over an untyped context.
void DecryptBlocks(const void* context, size_t size, uint8_t* out, const uint8_t* in) {
    aes256_decrypt(static_cast<const aes256_ctx*>(context), size, out, in);
}

}  // namespace

AesCbcDecryptor::AesCbcDecryptor(const SecretBytes& key, const std::array<uint8_t, kAesBlockSize>& iv) : iv_(iv) {
    aes256_set_decrypt_key(&context_, key.data());
}

AesCbcDecryptor::~AesCbcDecryptor() {
    Wipe(&context_, sizeof context_);
    Wipe(iv_.data(), iv_.size());
}

void AesCbcDecryptor::Decrypt(uint8_t* bytes, size_t size) {
    cbc_decrypt(&context_, DecryptBlocks, kAesBlockSize, iv_.data(), size, bytes, bytes);
}

}  // namespace refhost
