#include "refhost/sevenzip/plain_header.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "refhost/sevenzip/header_cursor.h"
#include "refhost/sevenzip/streams_info.h"
#include "refhost/stream/little_endian.h"
#include "refhost/stream/status.h"

namespace refhost {

namespace {

constexpr size_t kStartHeaderSize = 32;
// An encoded header may describe another encoded header; archivers nest
// none, so a few levels are plenty.
constexpr int kMaxEncodings = 4;
// Output grows as the decoder delivers it, so a forged unpacked size costs
// only what the packed bytes really expand to.
constexpr size_t kGrowth = size_t{1} << 20;

bool ReadExactly(ParentIO& io, uint64_t offset, uint64_t count, std::vector<uint8_t>* out) {
    if (count > std::numeric_limits<uint32_t>::max()) return false;
    out->resize(static_cast<size_t>(count));
    uint32_t got = 0;
    return io.ReadAt(offset, out->data(), static_cast<uint32_t>(count), &got) == kOk && got == count;
}

enum class Method { kCopy, kLzma, kLzma2, kOther };

Method MethodOf(const HeaderCoder& coder) {
    const std::vector<uint8_t>& id = coder.method;
    if (IsCopyCoder(coder)) return Method::kCopy;
    if (id == std::vector<uint8_t>{0x03, 0x01, 0x01}) return Method::kLzma;
    if (id == std::vector<uint8_t>{0x21}) return Method::kLzma2;
    return Method::kOther;
}

// Decodes the raw LZMA or LZMA2 stream `packed` into `unpackSize` bytes.
bool Decode(Method method, const HeaderCoder& coder, const std::vector<uint8_t>& packed, uint64_t unpackSize,
            std::vector<uint8_t>* out) {
    lzma_filter filters[2] = {};
    filters[0].id = method == Method::kLzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
    filters[1].id = LZMA_VLI_UNKNOWN;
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
            const auto target = static_cast<size_t>(std::min<uint64_t>(unpackSize, std::max(kGrowth, 2 * done)));
            out->resize(target);
        }
        stream.next_out = out->data() + done;
        stream.avail_out = out->size() - done;
        const lzma_ret status = lzma_code(&stream, LZMA_RUN);
        done = out->size() - stream.avail_out;
        whole = done == unpackSize;
        if (whole) break;
        // The data ended, or failed, short of the size the header declares.
        if (status != LZMA_OK || (stream.avail_in == 0 && stream.avail_out != 0)) break;
    }
    lzma_end(&stream);
    out->resize(done);
    return whole;
}

// Reads the packed bytes of `encoded`, an encoded header (from its
// property id on), into `stored` with what unpacks them.
bool ReadPacked(ParentIO& io, uint64_t base, uint64_t size, const std::vector<uint8_t>& encoded, StoredHeader* stored) {
    HeaderCursor cursor(encoded.data() + 1, encoded.size() - 1);
    StreamsInfo info;
    if (!ReadStreamsInfo(cursor, &info)) return false;
    if (info.folders.size() != 1 || info.packSizes.size() != 1) return false;
    const HeaderFolder& folder = info.folders[0];
    if (folder.coders.size() != 1 || folder.packedStreams != 1 || folder.unpackSizes.size() != 1) return false;
    if (MethodOf(folder.coders[0]) == Method::kOther) return false;

    const uint64_t packSize = info.packSizes[0];
    const uint64_t available = size - kStartHeaderSize;
    if (info.packPos > available || packSize > available - info.packPos) return false;
    const uint64_t at = kStartHeaderSize + info.packPos;
    if (!ReadExactly(io, base + at, packSize, &stored->packed)) return false;
    stored->spans.push_back({at, packSize});
    stored->folder = folder;
    return true;
}

}  // namespace

bool ReadStoredHeader(ParentIO& io, uint64_t base, uint64_t size, StoredHeader* stored) {
    try {
        *stored = {};
        if (size < kStartHeaderSize) return false;
        std::vector<uint8_t> start;
        if (!ReadExactly(io, base, kStartHeaderSize, &start)) return false;
        if (lzma_crc32(start.data() + 12, 20, 0) != LittleEndian(start.data() + 8, 4)) return false;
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
        const HeaderCoder& coder = folder.coders[0];
        const Method method = MethodOf(coder);
        std::vector<uint8_t> plain;
        const uint64_t unpackSize = folder.unpackSizes[0];
        if (method == Method::kCopy) {
            if (unpackSize != stored->packed.size()) return false;
            plain = std::move(stored->packed);
        } else if (!Decode(method, coder, stored->packed, unpackSize, &plain)) {
            return false;
        }
        stored->packed = {};
        if (folder.crc && lzma_crc32(plain.data(), plain.size(), 0) != *folder.crc) return false;
        if (plain.empty()) return false;
        *header = std::move(plain);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool ReadPlainHeader(ParentIO& io, uint64_t base, uint64_t size, std::vector<uint8_t>* header) {
    try {
        StoredHeader stored;
        if (!ReadStoredHeader(io, base, size, &stored)) return false;
        for (int level = 0; level < kMaxEncodings; ++level) {
            if (!UnpackStoredHeader(&stored, header)) return false;
            if ((*header)[0] == kPropHeader) return true;
            if ((*header)[0] != kPropEncodedHeader) return false;
            stored = {};
            if (!ReadPacked(io, base, size, *header, &stored)) return false;
            stored.bytes = std::move(*header);
        }
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace refhost
