// The RISC-V branch filter's decoding: a compressor writes the targets of
// JAL and of AUIPC pairs (AUIPC with the load, store, JALR or ADDI that
// takes its register) as absolute addresses, so that calls of one function
// from many places look alike; this turns them back into PC-relative ones.
// Instructions sit on 2-byte boundaries (the compressed extension).
#pragma once

#include <cstddef>
#include <cstdint>

namespace refhost {

// Decodes the instructions that start in `bytes[0, size)`, whose first byte
// is at position `position` of the stream (with the filter's start offset
// added); returns how many leading bytes are final. The others (fewer than
// 8, at the end) may begin an instruction that continues in bytes not seen
// yet: they are decoded again with those, or, at the stream's end, left as
// they are.
size_t DecodeRiscv(uint8_t* bytes, size_t size, uint32_t position);

}  // namespace refhost
