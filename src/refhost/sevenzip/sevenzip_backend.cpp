// Types 43 and 44: the 7z archive and its entries. The archive may begin
// after other bytes (a self-extracting module's configuration text): its
// signature header is looked for within the first MiB of the parent.
#include <archive.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "refhost/sevenzip/archive_core.h"
#include "refhost/sevenzip/sevenzip_backend.h"
#include "refhost/stream/stream_registry.h"

namespace refhost {

namespace {

constexpr std::array<uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr size_t kSignatureHeaderSize = 32;
constexpr uint64_t kSearchSpan = 1024 * 1024;

uint32_t Crc32(const uint8_t* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// A signature header whose start-header CRC holds: bytes 8..11 are the CRC
// of bytes 12..31.
bool HeaderChecks(const uint8_t* header) {
    uint32_t stored = 0;
    for (int i = 3; i >= 0; --i) stored = (stored << 8) | header[8 + i];
    return Crc32(header + 12, 20) == stored;
}

bool SignatureAt(const uint8_t* bytes) { return std::memcmp(bytes, kSignature.data(), kSignature.size()) == 0; }

int32_t LocateSevenZip(ParentIO& parent, uint64_t size, uint64_t* base) {
    // The common case, an archive at the first byte, costs one small read.
    uint8_t head[kSignatureHeaderSize];
    uint32_t got = 0;
    int32_t status = parent.ReadAt(0, head, sizeof head, &got);
    if (status != kOk) return status;
    if (got == sizeof head && SignatureAt(head) && HeaderChecks(head)) {
        *base = 0;
        return kOk;
    }

    const uint64_t span = std::min<uint64_t>(size, kSearchSpan + kSignatureHeaderSize);
    std::vector<uint8_t> window(static_cast<size_t>(span));
    status = parent.ReadAt(0, window.data(), static_cast<uint32_t>(span), &got);
    if (status != kOk) return status;
    window.resize(got);

    // The first signature with a sound header wins; a program may carry the
    // six signature bytes in its own data. Failing that, the first bare
    // signature, so a damaged header reads as a damaged archive.
    int64_t firstBare = -1;
    const size_t last = std::min<size_t>(window.size(), kSearchSpan);
    for (size_t at = 0; at + kSignature.size() <= window.size() && at < last; ++at) {
        if (window[at] != kSignature[0] || !SignatureAt(&window[at])) continue;
        if (at + kSignatureHeaderSize <= window.size() && HeaderChecks(&window[at])) {
            *base = at;
            return kOk;
        }
        if (firstBare < 0) firstBare = static_cast<int64_t>(at);
    }
    if (firstBare >= 0) {
        *base = static_cast<uint64_t>(firstBare);
        return kOk;
    }
    return kErrNotArchive;
}

// 7z stores times in UTC; they pass through as they are.
int64_t UtcTime(int64_t seconds) { return seconds; }

const ArchiveFormat kSevenZip = {"7z", &archive_read_support_format_7zip, &LocateSevenZip, &UtcTime};

int32_t OpenArchive(HostIO** slot, void* params, uint32_t mode) {
    return OpenArchiveStream(kSevenZip, slot, params, mode);
}

int32_t OpenEntry(HostIO** slot, void* params, uint32_t mode) {
    return OpenEntryStream(kSevenZip, slot, params, mode);
}

}  // namespace

void RegisterSevenZipStreams(StreamRegistry& registry) {
    registry.Add({HOSTIO_TYPE_7Z_ARCHIVE, "7z archive", &OpenArchive});
    registry.Add({HOSTIO_TYPE_7Z_ENTRY, "7z entry", &OpenEntry});
}

const char* SevenZipDecoderVersion() { return archive_version_details(); }

}  // namespace refhost
