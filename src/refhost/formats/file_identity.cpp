#include "refhost/formats/file_identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "refhost/formats/format_table.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/status.h"

namespace refhost {

namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool Starts(const std::vector<uint8_t>& head, const void* magic, size_t size, size_t at = 0) {
    return head.size() >= at + size && std::memcmp(head.data() + at, magic, size) == 0;
}

// The end of the image's last section, where an appended payload begins;
// false when the headers are not those of a PE image.
bool PayloadStart(ParentIO& io, uint64_t* start) {
    uint8_t dos[64];
    uint32_t got = 0;
    if (io.ReadAt(0, dos, sizeof dos, &got) != kOk || got != sizeof dos) return false;
    const uint32_t lfanew = Le32(dos + 60);
    uint8_t coff[24];
    if (io.ReadAt(lfanew, coff, sizeof coff, &got) != kOk || got != sizeof coff) return false;
    if (Le32(coff) != 0x00004550u) return false;
    const uint16_t sections = Le16(coff + 6);
    if (sections == 0 || sections > 0x7FFF) return false;
    const uint64_t table = uint64_t{lfanew} + 24 + Le16(coff + 20);
    uint8_t header[40];
    if (io.ReadAt(table + 40ull * (sections - 1u), header, sizeof header, &got) != kOk || got != sizeof header)
        return false;
    *start = static_cast<uint32_t>(Le32(header + 20) + Le32(header + 16));
    return true;
}

std::string Describe(const std::vector<uint8_t>& head) {
    struct Magic {
        const char* bytes;
        size_t size;
        size_t at;
        const char* name;
    };
    static const Magic kKnown[] = {
        {"PK\x03\x04", 4, 0, "a ZIP archive"},
        {"Rar!\x1A\x07", 6, 0, "a RAR archive"},
        {"\x1F\x8B", 2, 0, "a gzip file"},
        {"BZh", 3, 0, "a bzip2 file"},
        {"\xFD"
         "7zXZ",
         5, 0, "an xz file"},
        {"ustar", 5, 257, "a tar archive"},
        {"\x7F"
         "ELF",
         4, 0, "an ELF executable"},
        {"%PDF", 4, 0, "a PDF document"},
        {"\x89PNG", 4, 0, "a PNG image"},
        {"ISc(", 4, 0, "an InstallShield cabinet"},
    };
    for (const Magic& magic : kKnown) {
        if (Starts(head, magic.bytes, magic.size, magic.at)) return magic.name;
    }
    std::string bytes;
    for (size_t i = 0; i < std::min<size_t>(head.size(), 8); ++i)
        bytes += fmt::format("{}{:02X}", i ? " " : "", head[i]);
    return fmt::format("unknown data (first bytes {})", bytes);
}

}  // namespace

FileIdentity IdentifyFile(HostIO* stream) {
    ParentIO io(stream);
    uint64_t size = 0;
    if (io.Size(&size) != kOk) return {0, "a file that cannot be read"};
    if (size == 0) return {0, "an empty file"};
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size, 512)));
    uint32_t got = 0;
    if (io.ReadAt(0, head.data(), static_cast<uint32_t>(head.size()), &got) != kOk)
        return {0, "a file that cannot be read"};
    head.resize(got);

    for (const ArchiveFormat& format : ArchiveFormats()) {
        if (Starts(head, format.signature.data(), format.signature.size())) return {format.fileId, format.description};
    }
    if (Starts(head, "MZ", 2)) {
        uint64_t start = 0;
        if (!PayloadStart(io, &start)) return {0, "an MZ executable without PE headers"};
        for (const ArchiveFormat& format : ArchiveFormats()) {
            if (format.appendedFileId != 0 && format.foundAfter != nullptr && format.foundAfter(io, start, size))
                return {format.appendedFileId, std::string("a self-extracting ") + format.name + " archive"};
        }
        return {0, start >= size ? "a PE executable with nothing appended"
                                 : "a PE executable whose appended data is no archive the filter reads"};
    }
    return {0, Describe(head)};
}

}  // namespace refhost
