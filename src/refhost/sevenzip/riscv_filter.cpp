#include "refhost/sevenzip/riscv_filter.h"

#include "refhost/stream/little_endian.h"

namespace refhost {

namespace {

constexpr uint32_t kJal = 0x6F;
constexpr uint32_t kAuipc = 0x17;

void Store32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t BigEndian32(const uint8_t* at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// A JAL whose link register is ra (x1) or t0 (x5), the calls: the encoder
// stored its target, bits 20..1, big-endian in its upper 20 bits.
void DecodeJal(uint8_t* at, uint32_t pc) {
    const uint32_t b1 = at[1];
    const uint32_t b2 = at[2];
    const uint32_t b3 = at[3];
    const uint32_t addr = (((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1)) - pc;
    // Back to JAL's immediate: imm[20|10:1|11|19:12] in bits 31..12.
    at[1] = static_cast<uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
    at[2] = static_cast<uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
    at[3] = static_cast<uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
}

}  // namespace

size_t DecodeRiscv(uint8_t* bytes, size_t size, uint32_t position) {
    if (size < 8) return 0;
    const size_t last = size - 8;
    size_t i = 0;
    for (; i <= last; i += 2) {
        uint32_t inst = bytes[i];
        const auto pc = static_cast<uint32_t>(position + i);
        if (inst == (kJal | 0x80)) {
            // rd's bits 1, 3 and 4 clear: x1 or x5.
            if ((bytes[i + 1] & 0x0D) != 0) continue;
            DecodeJal(bytes + i, pc);
            i += 4 - 2;
            continue;
        }
        if ((inst & 0x7F) != kAuipc) continue;
        inst = LittleEndian32(bytes + i);
        uint32_t inst2 = 0;
        if ((inst & 0xE80) != 0) {
            // An AUIPC whose rd is neither x0 nor x2, as the program had it:
            // the encoder swapped its halves when the instruction after it
            // takes rd as rs1 and is 32 bits long; otherwise it is left, with
            // the next two bytes (no pair starts there).
            inst2 = LittleEndian32(bytes + i + 4);
            if ((((inst << 8) ^ (inst2 - 3)) & 0xF8003) != 0) {
                i += 6 - 2;
                continue;
            }
            const uint32_t addr = (inst & 0xFFFFF000) + (inst2 >> 20);
            inst = kAuipc | (2 << 7) | (inst2 << 12);
            inst2 = addr;
        } else {
            // rd x0 or x2: the encoder's mark of a pair it converted, when
            // the low bits say so and the second instruction's rs1 (in the
            // top five bits) is neither x0 nor x2; the absolute target
            // follows, big-endian.
            const uint32_t rs1 = inst >> 27;
            if (static_cast<uint32_t>((inst - 0x3117) << 18) >= (rs1 & 0x1D)) {
                i += 4 - 2;
                continue;
            }
            const uint32_t addr = BigEndian32(bytes + i + 4) - pc;
            inst2 = (inst >> 12) | (addr << 20);
            inst = kAuipc | (rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
        }
        Store32(bytes + i, inst);
        Store32(bytes + i + 4, inst2);
        i += 8 - 2;
    }
    return i;
}

}  // namespace refhost
