// A 7z archive's header as plain bytes: read where the start header points,
// its CRC checked, and unpacked while it is an encoded header. Archivers
// pack headers with Copy, LZMA or LZMA2, which is what this reads, and
// encrypt them with AES-256 below that (7zz's -mhe), which this decrypts
// with the password source's password; any other coder is left to
// libarchive.
#pragma once

#include <cstdint>
#include <vector>

#include "refhost/backend/secret.h"
#include "refhost/sevenzip/aes_key.h"
#include "refhost/sevenzip/streams_info.h"
#include "refhost/stream/parent_io.h"

namespace refhost {

// A span of the archive's bytes, from its start header's first byte.
struct HeaderSpan {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The header as the start header places it and, when it is encoded, the
// packed bytes it unpacks from: what the archive's reads give, so that
// unpacking needs no more of them and may run on another thread.
// Why an encrypted header could not be had.
enum class HeaderSecrecy : uint8_t {
    kNone,        // not encrypted, or decrypted
    kNoPassword,  // encrypted, and the password source has none
    kUndecoded,   // the decrypted bytes do not unpack, or fail their CRC: a wrong password
};

struct StoredHeader {
    std::vector<uint8_t> bytes;  // begins with the Header or the EncodedHeader property id
    // Of an encoded header: how it is packed, and its packed bytes.
    HeaderFolder folder;
    std::vector<uint8_t> packed;
    // The bytes read: the start header, the header and its packed bytes.
    std::vector<HeaderSpan> spans;
    // Of an encrypted header: the key and the AES coder's properties.
    bool encrypted = false;
    SecretBytes key;
    AesCoderProperties aes;
    HeaderSecrecy secrecy = HeaderSecrecy::kNone;

    bool encoded() const { return !bytes.empty() && bytes[0] == kPropEncodedHeader; }
};

// Reads the header of the archive whose start header is at `base` in
// `io`, which holds `size` bytes from there to its end. False when the
// header cannot be had this way.
bool ReadStoredHeader(ParentIO& io, uint64_t base, uint64_t size, StoredHeader* stored);

// The header `stored` unpacks to, its CRC checked; `stored`'s packed bytes
// are used up. An archive may encode the header that gives again (none
// does): `header` then begins with EncodedHeader, for ReadPlainHeader.
// False when it cannot be unpacked this way (`stored->secrecy` says
// kUndecoded when it was encrypted).
bool UnpackStoredHeader(StoredHeader* stored, std::vector<uint8_t>* header);

// The header of the archive whose start header is at `base` in `io`, which
// holds `size` bytes from there to its end; `header` begins with the
// Header property id. False when the header cannot be had this way, with
// `secrecy` (when not null) saying whether it was encrypted and why.
bool ReadPlainHeader(ParentIO& io, uint64_t base, uint64_t size, std::vector<uint8_t>* header,
                     HeaderSecrecy* secrecy = nullptr);

}  // namespace refhost
