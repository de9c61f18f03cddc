#include "refhost/formats/file_identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "arcfilter/filter.h"
#include "refhost/cabinet/cabinet_search.h"
#include "refhost/formats/format_table.h"
#include "refhost/stream/little_endian.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/status.h"

namespace refhost {

namespace {

// The first bytes of a DOS or PE program.
constexpr char kProgramMagic[] = "MZ";

bool Starts(const std::vector<uint8_t>& head, const void* magic, size_t size, size_t at = 0) {
    return head.size() >= at + size && std::memcmp(head.data() + at, magic, size) == 0;
}

// The end of the image's last section, where an appended payload begins;
// false when the headers are not those of a PE image.
bool PayloadStart(ParentIO& io, uint64_t* start) {
    uint8_t dos[64];
    uint32_t got = 0;
    if (io.ReadAt(0, dos, sizeof dos, &got) != kOk || got != sizeof dos) return false;
    const uint32_t lfanew = LittleEndian32(dos + 60);
    uint8_t coff[24];
    if (io.ReadAt(lfanew, coff, sizeof coff, &got) != kOk || got != sizeof coff) return false;
    if (LittleEndian32(coff) != 0x00004550u) return false;
    const uint16_t sections = LittleEndian16(coff + 6);
    if (sections == 0 || sections > 0x7FFF) return false;
    const uint64_t table = uint64_t{lfanew} + 24 + LittleEndian16(coff + 20);
    uint8_t header[40];
    if (io.ReadAt(table + 40ull * (sections - 1u), header, sizeof header, &got) != kOk || got != sizeof header)
        return false;
    *start = static_cast<uint32_t>(LittleEndian32(header + 20) + LittleEndian32(header + 16));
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

// A Cabinet anywhere in the stream, as the Cabinet archive stream's own
// search finds it; or the header of one too damaged to read, which the
// open then reports.
bool HoldsCabinet(HostIO* stream, uint64_t size) {
    const CabinetSearch search = SearchCabinets(stream, size);
    return search.status == kOk && (!search.found.empty() || search.damaged);
}

// Whether cabinets fill all a program carries after its image, from `start`
// to its end, one after another: then there is no 7z payload, and the
// Cabinet search, which skips a cabinet's body, answers without reading
// what a search for a 7z would read whole.
bool CabinetsFill(ParentIO& io, uint64_t start, uint64_t size) {
    uint8_t head[4];
    uint32_t got = 0;
    if (start >= size || io.ReadAt(start, head, sizeof head, &got) != kOk || got != sizeof head ||
        std::memcmp(head, "MSCF", 4) != 0)
        return false;
    const CabinetSearch search = SearchCabinets(io.stream(), size);
    if (search.status != kOk) return false;
    uint64_t end = start;
    for (const FoundCabinet& found : search.found) {
        if (found.offset < start) continue;  // inside the image
        if (found.offset != end) return false;
        end = found.offset + found.length;
    }
    return end >= size;
}

// A file with no format at its start: with `search`, one that holds a
// Cabinet further on is one.
FileIdentity Unidentified(HostIO* stream, uint64_t size, bool search, std::string found) {
    if (!search) return {0, std::move(found)};
    if (HoldsCabinet(stream, size)) return {ARCFILTER_FILE_ID_CAB, "a Microsoft Cabinet inside " + found};
    return {0, found + ", with no Cabinet inside"};
}

FileIdentity Identify(HostIO* stream, bool searchAll) {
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
    if (Starts(head, kProgramMagic, 2)) {
        uint64_t start = 0;
        if (!PayloadStart(io, &start))
            return Unidentified(stream, size, searchAll, "an MZ executable without PE headers");
        if (CabinetsFill(io, start, size))
            return {ARCFILTER_FILE_ID_CAB, "a Microsoft Cabinet appended to a PE executable"};
        const ArchiveFormat* damaged = nullptr;  // a payload whose header does not check
        for (const ArchiveFormat& format : ArchiveFormats()) {
            if (format.appendedFileId == 0 || format.foundAfter == nullptr) continue;
            const PayloadFound found = format.foundAfter(io, start, size);
            if (found == PayloadFound::kWhole)
                return {format.appendedFileId, std::string("a self-extracting ") + format.name + " archive"};
            if (found == PayloadFound::kDamaged && damaged == nullptr) damaged = &format;
        }
        // A program without a 7z payload may carry a Cabinet, appended or
        // as one of its resources. A payload whose header does not check is
        // one only when the program carries no Cabinet: its signature may
        // be data, or a 7z never finished.
        if (damaged != nullptr) {
            const CabinetSearch search = SearchCabinets(stream, size);
            if (search.status == kOk && !search.found.empty())
                return {ARCFILTER_FILE_ID_CAB, "a Microsoft Cabinet inside a PE executable"};
            return {damaged->appendedFileId, std::string("a self-extracting ") + damaged->name + " archive"};
        }
        if (HoldsCabinet(stream, size)) return {ARCFILTER_FILE_ID_CAB, "a Microsoft Cabinet inside a PE executable"};
        return {0, start >= size ? "a PE executable with nothing appended and no Cabinet inside"
                                 : "a PE executable whose appended data is no archive the filter reads, with no "
                                   "Cabinet inside"};
    }
    return Unidentified(stream, size, searchAll, Describe(head));
}

}  // namespace

bool MayBeArchive(const uint8_t* head, size_t size) {
    if (size >= 2 && std::memcmp(head, kProgramMagic, 2) == 0) return true;
    for (const ArchiveFormat& format : ArchiveFormats()) {
        if (size >= format.signature.size() && std::memcmp(head, format.signature.data(), format.signature.size()) == 0)
            return true;
    }
    return false;
}

FileIdentity IdentifyFile(HostIO* stream) { return Identify(stream, false); }

FileIdentity IdentifyNamedFile(HostIO* stream) { return Identify(stream, true); }

}  // namespace refhost
