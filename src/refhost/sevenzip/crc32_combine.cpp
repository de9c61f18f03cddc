#include "refhost/sevenzip/crc32_combine.h"

#include <array>
#include <cstddef>

namespace refhost {

namespace {

// The reflected polynomial: bit 31 holds x^0.
constexpr uint32_t kPolynomial = 0xEDB88320u;

// a * b modulo the polynomial.
constexpr uint32_t MultiplyModulo(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(2^k) modulo the polynomial, k = 0..63.
constexpr std::array<uint32_t, 64> kPowers = [] {
    std::array<uint32_t, 64> powers{};
    powers[0] = 1u << 30;  // x^1
    for (size_t k = 1; k < powers.size(); ++k) powers[k] = MultiplyModulo(powers[k - 1], powers[k - 1]);
    return powers;
}();

}  // namespace

uint32_t Crc32Combine(uint32_t first, uint32_t second, uint64_t secondLength) {
    // Appending n bytes to the first run multiplies its (pre- and
    // post-conditioned) remainder by x^(8n); the second's CRC adds in.
    uint32_t shift = 1u << 31;  // x^0
    uint64_t bits = secondLength;
    for (size_t k = 3; bits != 0; bits >>= 1, ++k) {
        if ((bits & 1) != 0) shift = MultiplyModulo(kPowers[k % kPowers.size()], shift);
    }
    return MultiplyModulo(shift, first) ^ second;
}

}  // namespace refhost
