// AES-256-CBC decryption as 7z's AES coder applies it: whole blocks, no
// padding removed (the coder after it stops at its own unpack size, and
// the last block's padding is never read).
#pragma once

#include <nettle/aes.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "refhost/backend/secret.h"
#include "refhost/sevenzip/aes_key.h"

namespace refhost {

class AesCbcDecryptor {
public:
    // `key` holds kAesKeySize bytes.
    AesCbcDecryptor(const SecretBytes& key, const std::array<uint8_t, kAesBlockSize>& iv);
    ~AesCbcDecryptor();
    AesCbcDecryptor(const AesCbcDecryptor&) = delete;
    AesCbcDecryptor& operator=(const AesCbcDecryptor&) = delete;

    // Decrypts `size` bytes, a multiple of kAesBlockSize, in place; the
    // chain goes on across calls.
    void Decrypt(uint8_t* bytes, size_t size);

private:
    aes256_ctx context_;
    std::array<uint8_t, kAesBlockSize> iv_;
};

}  // namespace refhost
