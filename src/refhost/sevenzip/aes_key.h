// The key of a 7z AES-256 coder (method 06F10701): its properties (the
// cycle count's power of two, a salt and the CBC's initial vector) and the
// key they derive from a password, SHA-256 over the salt and the password
// (UTF-16LE) with a 64-bit little-endian round counter, 2^power rounds.
// Deriving costs a noticeable part of a second: aes_key_cache.h keeps the
// keys for the run.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "refhost/backend/secret.h"

namespace refhost {

constexpr size_t kAesKeySize = 32;
constexpr size_t kAesBlockSize = 16;

// 7-Zip's method id of its AES-256 coder.
inline const std::vector<uint8_t> kAesMethod = {0x06, 0xF1, 0x07, 0x01};

struct AesCoderProperties {
    // The key is the hash of 2^cyclesPower rounds; 0x3F marks a key that
    // is the salt and the password themselves, unhashed.
    unsigned cyclesPower = 0;
    std::vector<uint8_t> salt;
    std::array<uint8_t, kAesBlockSize> iv{};  // zeros past the stored ones
};

enum class AesPropertiesFault {
    kNone,
    kMalformed,    // the sizes the first bytes give do not match the properties' size
    kUnsupported,  // a power of two 7-Zip itself refuses (above 24, short of 0x3F)
};

// Reads the coder's `properties`.
AesPropertiesFault ReadAesProperties(const std::vector<uint8_t>& properties, AesCoderProperties* out);

// Derives the key from `properties` and `password` (UTF-16LE bytes), every
// round, each time: AesKeyFor (aes_key_cache.h) keeps the keys it derives.
SecretBytes DeriveAesKey(const AesCoderProperties& properties, const SecretBytes& password);

// Keys derived in this process by hashing (DeriveAesKey, also through
// AesKeyFor), for tests.
uint64_t AesKeyDerivations();

}  // namespace refhost
