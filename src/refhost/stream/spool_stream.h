// A root stream written once and then read: where an extraction puts an
// entry's bytes so that a host can open them as an archive of their own.
// The bytes stay in memory up to a limit and move to an unnamed temporary
// file beyond it; a cap on the whole bounds what one spool may hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_system.h"
#include "refhost/stream/stream_ptr.h"

namespace refhost {

// FNV-1a over the bytes: cheap enough to run over every byte a spool keeps,
// and enough to tell two runs of bytes of one size apart.
class ByteDigest {
public:
    void Add(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            state_ ^= data[i];
            state_ *= 0x100000001B3ull;
        }
    }
    uint64_t value() const { return state_; }

private:
    uint64_t state_ = 0xCBF29CE484222325ull;
};

struct SpoolLimits {
    uint64_t memoryBytes = 64ull << 20;              // kept in memory up to this
    uint64_t maxBytes = UINT64_MAX;                  // writes past this fail
    std::string folder = platform::ScratchFolder();  // where the temporary file goes
    // Asked once, with the first bytes written (all of them, or at least
    // what the first write brings): false makes the spool refuse that
    // write and every one after, keeping nothing, so that the copy of an
    // entry that cannot be what the caller looks for stops at once and
    // costs no memory, no disk and no more decoding. Null keeps every byte.
    bool (*keep)(const uint8_t* head, size_t size) = nullptr;
    // False takes the bytes `keep` rejects and drops them, so that the copy
    // goes on to the entry's end: for a decoder that cannot resume a folder
    // where a copy stopped, reaching the next entry costs less that way.
    bool refuseDropped = true;
};

// Writes append (IOWrite); reads, seeks and tells (both widths, info 24
// answers 0) serve what was written, from the start. A write that would
// pass `maxBytes` fails with kErrGeneric and marks the spool as over its
// limit; one that finds no room fails with kErrDiskFull; one `keep`
// rejects marks the spool as dropped and fails with kErrGeneric (succeeds,
// keeping nothing, without `refuseDropped`).
StreamPtr OpenSpoolStream(const SpoolLimits& limits);

// What a spool of this host holds: whether a write was refused for its cap,
// whether its first bytes made it refuse them all, and a 64-bit digest of the
// bytes kept (to tell a spool's bytes from another's of the same size).
struct SpoolState {
    bool overLimit = false;
    bool dropped = false;
    uint64_t size = 0;
    uint64_t digest = 0;
};

// False for a stream that is not a spool of this host.
bool SpoolStateOf(HostIO* io, SpoolState* state);

}  // namespace refhost
