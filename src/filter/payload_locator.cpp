#include "filter/payload_locator.h"

#include "arcfilter/host_io.h"
#include "filter/filter_proc.h"

namespace {

constexpr uint32_t kPeSignature = 0x00004550u;  // "PE\0\0"
constexpr int64_t kLfanewOffset = 60;

// A host status as the locator reports it: its low 16 bits, except that a
// failure whose low 16 bits are zero must not read as success.
int16_t Narrow(int32_t status) {
    if (status == 0) return 0;
    const auto low = static_cast<int16_t>(static_cast<uint16_t>(status & 0xFFFF));
    return low != 0 ? low : kLocatorBadImage;
}

// Little-endian reads straight from the stream. A short read gives
// kLocatorShortRead whatever status came with it; otherwise the host's
// status. The output is written only on success.
template <typename T, int N>
int32_t ReadLE(HostIO* stream, T* value) {
    uint8_t bytes[N] = {};
    uint32_t got = 0;
    const int32_t status = stream->IORead(stream, bytes, N, &got);
    if (got != N) return kLocatorShortRead;
    if (status != 0) return status;
    T v = 0;
    for (int i = N - 1; i >= 0; --i) v = static_cast<T>((v << 8) | bytes[i]);
    *value = v;
    return 0;
}

int32_t ReadLE32(HostIO* stream, uint32_t* value) { return ReadLE<uint32_t, 4>(stream, value); }
int32_t ReadLE16(HostIO* stream, uint16_t* value) { return ReadLE<uint16_t, 2>(stream, value); }

}  // namespace

int16_t LocateSfxPayload(FilterProc* proc) {
    HostIO* const io = proc->hostIO;
    const SeekAdapterFn seek = proc->seekFn;
    int32_t status;

    if ((status = seek(io, HOSTIO_SEEK_SET, kLfanewOffset)) != 0) return Narrow(status);
    uint32_t lfanew = 0;
    if ((status = ReadLE32(io, &lfanew)) != 0) return Narrow(status);
    if ((status = seek(io, HOSTIO_SEEK_SET, static_cast<int64_t>(lfanew))) != 0) return Narrow(status);
    uint32_t signature = 0;
    if ((status = ReadLE32(io, &signature)) != 0) return Narrow(status);
    if (signature != kPeSignature) return kLocatorBadImage;

    // COFF file header: Machine, NumberOfSections, then three u32 fields.
    if (seek(io, HOSTIO_SEEK_CUR, 2) != 0) return kLocatorBadImage;
    uint16_t sectionCount = 0;
    if (ReadLE16(io, &sectionCount) != 0) return kLocatorBadImage;
    if (static_cast<int16_t>(sectionCount) <= 0) return kLocatorBadImage;
    if ((status = seek(io, HOSTIO_SEEK_CUR, 12)) != 0) return Narrow(status);
    uint16_t optionalHeaderSize = 0;
    if ((status = ReadLE16(io, &optionalHeaderSize)) != 0) return Narrow(status);
    // Characteristics and the optional header, to the first section header.
    if ((status = seek(io, HOSTIO_SEEK_CUR, int64_t{optionalHeaderSize} + 2)) != 0) return Narrow(status);

    uint32_t payloadStart = 0;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        // Name, VirtualSize, VirtualAddress; then SizeOfRawData, PointerToRawData.
        if ((status = seek(io, HOSTIO_SEEK_CUR, 16)) != 0) return Narrow(status);
        uint32_t rawSize = 0;
        uint32_t rawPointer = 0;
        if ((status = ReadLE32(io, &rawSize)) != 0) return Narrow(status);
        if ((status = ReadLE32(io, &rawPointer)) != 0) return Narrow(status);
        payloadStart = rawPointer + rawSize;  // modulo 2^32; the last header decides
        if ((status = seek(io, HOSTIO_SEEK_CUR, 16)) != 0) return Narrow(status);
    }

    if ((status = seek(io, HOSTIO_SEEK_END, 0)) != 0) return Narrow(status);
    uint64_t size = 0;
    if ((status = proc->tellFn(io, &size)) != 0) return Narrow(status);

    RangeOpenParams range{};
    range.parent = io;
    range.start = payloadStart;
    range.bound = uint64_t{payloadStart} + size - 1u;
    return Narrow(io->IOOpen(&proc->rangeIO, HOSTIO_TYPE_RANGE, &range, HOSTIO_OPEN_MODE));
}
