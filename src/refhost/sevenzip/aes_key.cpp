/*
 * Parses the packed properties of 7z's AES coder and turns them, with a password, into a key.
 * ReadAesProperties has to succeed first: its limit on cyclesPower bounds the shift and the number
 * of rounds in DeriveAesKey, which does not check them again. The only state shared between calls
 * is an atomic counter, so threads can derive keys at the same time.
 */
#include "refhost/sevenzip/aes_key.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace refhost {

namespace {

constexpr unsigned kRawKey = 0x3F;
constexpr unsigned kMaxCyclesPower = 24;

std::atomic<uint64_t> derivations{0};

}  // namespace

AesPropertiesFault ReadAesProperties(const std::vector<uint8_t>& properties, AesCoderProperties* out) {
    *out = {};
    if (properties.empty()) return AesPropertiesFault::kMalformed;
    const uint8_t first = properties[0];
    out->cyclesPower = first & 0x3F;
    if ((first & 0xC0) == 0) {
        if (properties.size() != 1) return AesPropertiesFault::kMalformed;
    } else {
        if (properties.size() < 2) return AesPropertiesFault::kMalformed;
        // Each size is one bit of the first byte plus half of the second, so at most 16, which
        // fits iv. Bytes 0x53 0x07 give power 19, no salt and 1 + 7 = 8 bytes of iv, 10 bytes in
        // all.
        const size_t saltSize = ((first >> 7) & 1) + (properties[1] >> 4);
        const size_t ivSize = ((first >> 6) & 1) + (properties[1] & 0x0F);
        if (properties.size() != 2 + saltSize + ivSize) return AesPropertiesFault::kMalformed;
        out->salt.assign(properties.begin() + 2, properties.begin() + 2 + static_cast<std::ptrdiff_t>(saltSize));
        std::copy_n(properties.begin() + 2 + static_cast<std::ptrdiff_t>(saltSize), ivSize, out->iv.begin());
    }
    if (out->cyclesPower > kMaxCyclesPower && out->cyclesPower != kRawKey) return AesPropertiesFault::kUnsupported;
    return AesPropertiesFault::kNone;
}

SecretBytes DeriveAesKey(const AesCoderProperties& properties, const SecretBytes& password) {
    SecretBytes key(kAesKeySize);
    if (properties.cyclesPower == kRawKey) {
        // The salt, then the password, cut or padded with zeros to the key's size.
        size_t at = std::min(properties.salt.size(), kAesKeySize);
        std::copy_n(properties.salt.begin(), at, key.data());
        const size_t more = std::min(password.size(), kAesKeySize - at);
        std::copy_n(password.data(), more, key.data() + at);
        return key;
    }
    // One round's input: salt, password, counter; the counter is counted
    // up in place.
    const size_t counterAt = properties.salt.size() + password.size();
    SecretBytes round(counterAt + 8);
    // Copied, not memcpy'd: an empty salt or password has no buffer at all.
    std::copy(properties.salt.begin(), properties.salt.end(), round.data());
    std::copy_n(password.data(), password.size(), round.data() + properties.salt.size());
    uint8_t* const counter = round.data() + counterAt;
    sha256_ctx hash;
    sha256_init(&hash);
    const uint64_t rounds = uint64_t{1} << properties.cyclesPower;
    for (uint64_t i = 0; i < rounds; ++i) {
        sha256_update(&hash, round.size(), round.data());
        // Carries in little-endian order: a byte that wraps to 0 passes one on, so FF 00 becomes
        // 00 01 (256); otherwise the loop stops at the first byte.
        for (int b = 0; b < 8 && ++counter[b] == 0; ++b) {
        }
    }
    sha256_digest(&hash, kAesKeySize, key.data());
    // The context has buffered password bytes.
    Wipe(&hash, sizeof hash);
    // Unhashed keys have returned above and are not counted.
    derivations.fetch_add(1, std::memory_order_relaxed);
    return key;
}

uint64_t AesKeyDerivations() { return derivations.load(std::memory_order_relaxed); }

}  // namespace refhost
