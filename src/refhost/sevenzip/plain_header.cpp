#include "refhost/sevenzip/plain_header.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "refhost/backend/password_source.h"
#include "refhost/sevenzip/aes_cbc.h"
#include "refhost/sevenzip/aes_key_cache.h"
#include "refhost/sevenzip/header_cursor.h"
#include "refhost/sevenzip/signature.h"
#include "refhost/sevenzip/streams_info.h"
#include "refhost/stream/little_endian.h"
#include "refhost/stream/status.h"

namespace refhost {

namespace {

constexpr size_t kStartHeaderSize = kSevenZipStartHeaderSize;
// An encoded header may describe another encoded header; archivers nest
// none, so a few levels are plenty.
constexpr int kMaxEncodings = 4;
// Output grows as the decoder delivers it, so a forged unpacked size costs
// only what the packed bytes really expand to.
constexpr size_t kGrowth = size_t{1} << 20;

bool ReadExactly(ParentIO& io, uint64_t offset, uint64_t count, std::vector<uint8_t>* out) {
    // ReadAt takes a 32-bit count, so a larger one would be cut short by the cast below.
    if (count > std::numeric_limits<uint32_t>::max()) return false;
    out->resize(static_cast<size_t>(count));
    uint32_t got = 0;
    return io.ReadAt(offset, out->data(), static_cast<uint32_t>(count), &got) == kOk && got == count;
}

enum class Method { kCopy, kLzma, kLzma2, kOther };

Method MethodOf(const HeaderCoder& coder) {
    const std::vector<uint8_t>& id = coder.method;
    if (IsCopyCoder(coder)) return Method::kCopy;
    if (id == kLzmaMethod) return Method::kLzma;
    if (id == kLzma2Method) return Method::kLzma2;
    return Method::kOther;
}

// Decodes the raw LZMA or LZMA2 stream `packed` into `unpackSize` bytes.
bool Decode(Method method, const HeaderCoder& coder, const std::vector<uint8_t>& packed, uint64_t unpackSize,
            std::vector<uint8_t>* out) {
    lzma_filter filters[2] = {};
    filters[0].id = method == Method::kLzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
    filters[1].id = LZMA_VLI_UNKNOWN;
    // On success liblzma allocates the options, which must be freed here once the decoder has been
    // set up, whether or not that worked.
    if (lzma_properties_decode(&filters[0], nullptr, coder.properties.data(), coder.properties.size()) != LZMA_OK)
        return false;
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // A dictionary larger than the output is never used; a forged one is
    // not allocated.
    const uint64_t needed = std::max<uint64_t>(unpackSize, LZMA_DICT_SIZE_MIN);
    if (options->dict_size > needed) options->dict_size = static_cast<uint32_t>(needed);
    lzma_stream stream = LZMA_STREAM_INIT;
    const bool started = lzma_raw_decoder(&stream, filters) == LZMA_OK;
    std::free(options);
    if (!started) return false;

    stream.next_in = packed.data();
    stream.avail_in = packed.size();
    size_t done = 0;
    bool whole = false;
    while (!whole) {
        if (done == out->size()) {
            // Doubles from 1 MiB up to the declared size: for 3 MiB the buffer grows to 1, 2, then
            // 3 MiB.
            const auto target = static_cast<size_t>(std::min<uint64_t>(unpackSize, std::max(kGrowth, 2 * done)));
            out->resize(target);
        }
        stream.next_out = out->data() + done;
        stream.avail_out = out->size() - done;
        const lzma_ret status = lzma_code(&stream, LZMA_RUN);
        done = out->size() - stream.avail_out;
        // Tested before the status, because the call that delivers the last byte may also report
        // the stream's end, which is not LZMA_OK.
        whole = done == unpackSize;
        if (whole) break;
        // The data ended, or failed, short of the size the header declares.
        if (status != LZMA_OK || (stream.avail_in == 0 && stream.avail_out != 0)) break;
    }
    lzma_end(&stream);
    out->resize(done);
    return whole;
}

// The folder's unpacking coder, whose output is the header: its only
// coder, or the one over AES in an encrypted header's folder of two.
const HeaderCoder* MainCoder(const HeaderFolder& folder) {
    return folder.mainOutput < folder.coders.size() ? &folder.coders[folder.mainOutput] : nullptr;
}

// Whether `folder` is a coder over AES over the one packed stream: the
// main coder's input bound to AES's output, the packed stream to AES's input.
bool EncryptedChain(const HeaderFolder& folder) {
    if (folder.coders.size() != 2 || folder.packedStreams != 1 || folder.unpackSizes.size() != 2 ||
        folder.bindPairs.size() != 1)
        return false;
    const size_t main = folder.mainOutput;
    const size_t aes = 1 - main;
    for (const HeaderCoder& coder : folder.coders) {
        if (coder.inStreams != 1 || coder.outStreams != 1) return false;
    }
    // The one packed stream feeds the input no bind pair feeds: AES's.
    return folder.coders[aes].method == kAesMethod && folder.bindPairs[0].in == main && folder.bindPairs[0].out == aes;
}

// Derives the key of an encrypted header's folder; false without a
// password, or with properties that are not valid.
bool TakeKey(const HeaderFolder& folder, StoredHeader* stored) {
    stored->encrypted = true;
    const HeaderCoder& aes = folder.coders[1 - folder.mainOutput];
    if (ReadAesProperties(aes.properties, &stored->aes) != AesPropertiesFault::kNone) return false;
    SecretBytes password;
    if (!ArchivePassword(&password)) {
        stored->secrecy = HeaderSecrecy::kNoPassword;
        return false;
    }
    stored->key = AesKeyFor(stored->aes, password);
    return true;
}

// Reads the packed bytes of `encoded`, an encoded header (from its
// property id on), into `stored` with what unpacks them.
bool ReadPacked(ParentIO& io, uint64_t base, uint64_t size, const std::vector<uint8_t>& encoded, StoredHeader* stored) {
    HeaderCursor cursor(encoded.data() + 1, encoded.size() - 1);
    StreamsInfo info;
    if (!ReadStreamsInfo(cursor, &info)) return false;
    if (info.folders.size() != 1 || info.packSizes.size() != 1) return false;
    const HeaderFolder& folder = info.folders[0];
    const bool encrypted = EncryptedChain(folder);
    if (!encrypted && (folder.coders.size() != 1 || folder.packedStreams != 1 || folder.unpackSizes.size() != 1))
        return false;
    if (MainCoder(folder) == nullptr || MethodOf(*MainCoder(folder)) == Method::kOther) return false;
    if (encrypted && !TakeKey(folder, stored)) return false;

    const uint64_t packSize = info.packSizes[0];
    const uint64_t available = size - kStartHeaderSize;
    if (info.packPos > available || packSize > available - info.packPos) return false;
    const uint64_t at = kStartHeaderSize + info.packPos;
    if (!ReadExactly(io, base + at, packSize, &stored->packed)) return false;
    stored->spans.push_back({at, packSize});
    stored->folder = folder;
    return true;
}

// A header that does not unpack: for an encrypted one, likely a wrong key.
bool Undecoded(StoredHeader* stored) {
    if (stored->encrypted) stored->secrecy = HeaderSecrecy::kUndecoded;
    stored->packed = {};
    return false;
}

}  // namespace

bool ReadStoredHeader(ParentIO& io, uint64_t base, uint64_t size, StoredHeader* stored) {
    try {
        *stored = {};
        if (size < kStartHeaderSize) return false;
        std::vector<uint8_t> start;
        if (!ReadExactly(io, base, kStartHeaderSize, &start)) return false;
        if (!SevenZipStartHeaderHolds(start.data())) return false;
        const uint64_t offset = LittleEndian(start.data() + 12, 8);
        const uint64_t length = LittleEndian(start.data() + 20, 8);
        const uint64_t available = size - kStartHeaderSize;
        if (length == 0 || offset > available || length > available - offset) return false;
        stored->spans.push_back({0, kStartHeaderSize});
        if (!ReadExactly(io, base + kStartHeaderSize + offset, length, &stored->bytes)) return false;
        stored->spans.push_back({kStartHeaderSize + offset, length});
        if (lzma_crc32(stored->bytes.data(), stored->bytes.size(), 0) != LittleEndian(start.data() + 28, 4))
            return false;
        if (stored->encoded()) return ReadPacked(io, base, size, stored->bytes, stored);
        return stored->bytes[0] == kPropHeader;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool UnpackStoredHeader(StoredHeader* stored, std::vector<uint8_t>* header) {
    try {
        if (!stored->encoded()) {
            *header = std::move(stored->bytes);
            return !header->empty();
        }
        const HeaderFolder& folder = stored->folder;
        const HeaderCoder& coder = *MainCoder(folder);
        const Method method = MethodOf(coder);
        if (stored->encrypted) {
            // Whole blocks decrypted, as many as AES's output holds.
            std::vector<uint8_t>& packed = stored->packed;
            const uint64_t decrypted = folder.unpackSizes[1 - folder.mainOutput];
            if (decrypted > packed.size()) return Undecoded(stored);
            AesCbcDecryptor(stored->key, stored->aes.iv).Decrypt(packed.data(), packed.size() - packed.size() % 16);
            stored->key.Clear();
            packed.resize(static_cast<size_t>(decrypted));
        }
        std::vector<uint8_t> plain;
        const uint64_t unpackSize = folder.unpackSize();
        if (method == Method::kCopy) {
            if (unpackSize != stored->packed.size()) return Undecoded(stored);
            plain = std::move(stored->packed);
        } else if (!Decode(method, coder, stored->packed, unpackSize, &plain)) {
            return Undecoded(stored);
        }
        stored->packed = {};
        if (folder.crc && lzma_crc32(plain.data(), plain.size(), 0) != *folder.crc) return Undecoded(stored);
        if (plain.empty()) return false;
        *header = std::move(plain);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool ReadPlainHeader(ParentIO& io, uint64_t base, uint64_t size, std::vector<uint8_t>* header, HeaderSecrecy* secrecy) {
    StoredHeader stored;
    const auto failed = [&stored, secrecy] {
        if (secrecy != nullptr) *secrecy = stored.secrecy;
        return false;
    };
    try {
        if (!ReadStoredHeader(io, base, size, &stored)) return failed();
        for (int level = 0; level < kMaxEncodings; ++level) {
            if (!UnpackStoredHeader(&stored, header)) return failed();
            if ((*header)[0] == kPropHeader) return true;
            if ((*header)[0] != kPropEncodedHeader) return false;
            stored = {};
            if (!ReadPacked(io, base, size, *header, &stored)) return failed();
            stored.bytes = std::move(*header);
        }
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace refhost
