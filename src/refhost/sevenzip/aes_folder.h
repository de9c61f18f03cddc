// One 7z folder encrypted with AES, decoded here from start to end: a chain
// of coders of one input and one output each, AES over the folder's one
// packed stream, then Copy or what liblzma's raw decoder reads (LZMA,
// LZMA2, the branch filters, Delta). This is what 7zz writes for `-p`.
// A wrong key shows as data the decompressor refuses, or as a CRC that
// does not match further up: the failures this makes say "wrong password?".
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "refhost/backend/secret.h"
#include "refhost/sevenzip/aes_cbc.h"
#include "refhost/sevenzip/aes_key.h"
#include "refhost/sevenzip/streams_info.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/status.h"

namespace refhost {

// Whether any coder of `folder` is AES.
bool FolderIsEncrypted(const HeaderFolder& folder);

class AesFolderReader {
public:
    // Whether `folder` is a chain this reads; `aes` gets its AES coder's
    // properties, whose key a reader needs.
    static bool Readable(const HeaderFolder& folder, AesCoderProperties* aes);

    // The folder `folder` (Readable), its packed stream `packSize` bytes at
    // `packOffset` in `parent`, decrypted with `key`. `parent` outlives this.
    AesFolderReader(ParentIO& parent, uint64_t packOffset, uint64_t packSize, const HeaderFolder& folder,
                    const SecretBytes& key, const AesCoderProperties& aes);
    ~AesFolderReader();
    AesFolderReader(const AesFolderReader&) = delete;
    AesFolderReader& operator=(const AesFolderReader&) = delete;

    // The folder's next unpacked bytes, up to `count`; kEndOfData at its
    // unpack size. A failure holds for every later read.
    int32_t Read(uint8_t* out, size_t count, size_t* got, Diagnostic* failure);
    // Bytes of the folder's unpacked data handed out (or skipped) so far.
    uint64_t position() const { return position_; }
    // Decodes and drops bytes up to `offset` of the unpacked data.
    int32_t SkipTo(uint64_t offset, Diagnostic* failure);

private:
    int32_t Fail(ErrorKind kind, const char* why, Diagnostic* failure);
    // Refills the decrypted input; false at the end of the packed stream.
    int32_t Refill(Diagnostic* failure);

    ParentIO& parent_;
    uint64_t packOffset_;
    uint64_t packed_;        // decryptable bytes of the packed stream: whole blocks
    uint64_t consumed_ = 0;  // of them, read and decrypted
    uint64_t unpackSize_;
    AesCbcDecryptor decryptor_;
    bool raw_ = false;  // no decompressor: the decrypted bytes are the data
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool started_ = false;
    std::vector<uint8_t> input_;
    size_t inputAt_ = 0;
    size_t inputEnd_ = 0;
    uint64_t position_ = 0;
    Diagnostic failure_;
};

}  // namespace refhost
