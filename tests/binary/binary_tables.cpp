/*
 * Parses 64-bit ELF and PE files held whole in memory into the names they define, export, import
 * or need. Every field is read through a bounds-checked reader, and a malformed file ends in a
 * std::runtime_error rather than a partial result. ELF tables are found through the section
 * headers and use file offsets directly; PE tables hold load addresses, which are first turned
 * into file offsets through the section list.
 */
#include "binary_tables.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace bt {
namespace {

// Little-endian reads that fail on anything past the end of the file.
class Bytes {
public:
    explicit Bytes(const std::vector<uint8_t>& image) : image_(image) {}

    template <typename T>
    T At(uint64_t offset) const {
        Need(offset, sizeof(T));
        T value;
        // Copied rather than cast, since a field may lie at an offset not aligned for T. The bytes
        // are taken in the host's order, so the host must be little-endian too.
        std::memcpy(&value, image_.data() + offset, sizeof(T));
        return value;
    }

    std::string CString(uint64_t offset) const {
        Need(offset, 1);
        const auto* begin = reinterpret_cast<const char*>(image_.data() + offset);
        // The search stops at the end of the image, so a name with no terminator throws instead of
        // running on.
        const auto* end = static_cast<const char*>(std::memchr(begin, 0, image_.size() - offset));
        if (end == nullptr) throw std::runtime_error("unterminated string");
        return std::string(begin, end);
    }

    void Need(uint64_t offset, uint64_t count) const {
        // The first test keeps the subtraction from wrapping; offset + count could overflow when
        // the offset comes from the file.
        if (offset > image_.size() || count > image_.size() - offset) throw std::runtime_error("truncated file");
    }

private:
    // A reference, not a copy: the image must outlive the reader.
    const std::vector<uint8_t>& image_;
};

// --- ELF -----------------------------------------------------------------------
constexpr uint32_t kShtDynamic = 6;
constexpr uint32_t kShtDynsym = 11;
constexpr int64_t kDtNeeded = 1;
constexpr int64_t kDtSymbolic = 16;
constexpr int64_t kDtFlags = 30;
constexpr uint64_t kDfSymbolic = 0x2;

struct ElfSection {
    uint32_t type;
    uint64_t offset;
    uint64_t size;
    // For the two section types read here, the index of the section holding their strings.
    uint32_t link;
};

ElfSection SectionAt(const Bytes& b, uint64_t table, uint16_t entrySize, uint32_t index) {
    const uint64_t h = table + uint64_t{index} * entrySize;
    return {b.At<uint32_t>(h + 4), b.At<uint64_t>(h + 24), b.At<uint64_t>(h + 32), b.At<uint32_t>(h + 40)};
}

// --- PE ------------------------------------------------------------------------
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kImageFileDll = 0x2000;
constexpr uint64_t kImportByOrdinal = 1ull << 63;

struct PeSection {
    uint32_t address;
    uint32_t extent;  // the larger of the virtual and the raw size
    uint32_t rawSize;
    uint32_t rawOffset;
};

// Turns a load address into a file offset. With a section at 0x1000 whose 0x200 raw bytes start at
// 0x400, 0x1010 gives 0x410.
uint64_t FileOffset(const std::vector<PeSection>& sections, uint32_t rva) {
    for (const auto& s : sections) {
        if (rva >= s.address && rva - s.address < s.extent) {
            if (rva - s.address >= s.rawSize) break;  // in the zero-filled tail: not in the file
            return uint64_t{s.rawOffset} + (rva - s.address);
        }
    }
    throw std::runtime_error("address outside every section");
}

std::string Lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    // In text mode Windows would change line ends and shift every offset after them.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ElfDynamic ReadElfDynamic(const std::vector<uint8_t>& image) {
    const Bytes b(image);
    // Covers the whole file header, so the direct looks at image[4] and image[5] stay in bounds.
    b.Need(0, 64);
    // The magic is written as two literals because the E of ELF would otherwise be read as part of
    // the hex escape.
    if (std::memcmp(image.data(),
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        image[4] != 2 || image[5] != 1) {
        throw std::runtime_error("not a 64-bit little-endian ELF file");
    }
    const auto table = b.At<uint64_t>(40);
    const auto entrySize = b.At<uint16_t>(58);
    const auto count = b.At<uint16_t>(60);

    ElfDynamic out;
    for (uint32_t i = 0; i < count; ++i) {
        const ElfSection s = SectionAt(b, table, entrySize, i);
        if (s.type != kShtDynsym && s.type != kShtDynamic) continue;
        const ElfSection strings = SectionAt(b, table, entrySize, s.link);
        if (s.type == kShtDynsym) {
            for (uint64_t sym = s.offset + 24; sym + 24 <= s.offset + s.size; sym += 24) {  // entry 0 is null
                const std::string name = b.CString(strings.offset + b.At<uint32_t>(sym));
                const int binding = b.At<uint8_t>(sym + 4) >> 4;
                // Section index 0 marks a symbol this file expects from elsewhere, whatever its
                // binding.
                if (b.At<uint16_t>(sym + 6) == 0) {
                    out.undefined.insert(name);
                } else if (binding != 0) {  // not STB_LOCAL
                    out.defined.insert(name);
                }
            }
        } else {
            // Runs to the end of the section rather than to the null tag; null entries match
            // neither test below.
            for (uint64_t dyn = s.offset; dyn + 16 <= s.offset + s.size; dyn += 16) {
                const auto tag = b.At<int64_t>(dyn);
                const auto value = b.At<uint64_t>(dyn + 8);
                if (tag == kDtNeeded) out.needed.push_back(b.CString(strings.offset + value));
                // A linker may record this as a tag of its own or as a bit in the flags entry, so
                // either one counts.
                if (tag == kDtSymbolic || (tag == kDtFlags && (value & kDfSymbolic) != 0)) out.symbolic = true;
            }
        }
    }
    return out;
}

PeTables ReadPeTables(const std::vector<uint8_t>& image) {
    const Bytes b(image);
    if (b.At<uint16_t>(0) != 0x5A4D) throw std::runtime_error("no MZ header");
    const uint32_t pe = b.At<uint32_t>(0x3C);
    if (b.At<uint32_t>(pe) != 0x00004550) throw std::runtime_error("no PE signature");
    const uint64_t coff = pe + 4;
    const uint64_t optional = coff + 20;
    // The offsets used below fit PE32+ only; PE32 lays out its optional header differently.
    if (b.At<uint16_t>(optional) != kPe32PlusMagic) throw std::runtime_error("not a PE32+ image");

    PeTables out;
    out.isDll = (b.At<uint16_t>(coff + 18) & kImageFileDll) != 0;
    out.entryPoint = b.At<uint32_t>(optional + 16);

    std::vector<PeSection> sections;
    // The section table follows the optional header, whose size varies and is read from the file.
    const uint64_t sectionTable = optional + b.At<uint16_t>(coff + 16);
    for (uint16_t i = 0; i < b.At<uint16_t>(coff + 2); ++i) {
        const uint64_t h = sectionTable + uint64_t{i} * 40;
        const auto virtualSize = b.At<uint32_t>(h + 8);
        const auto rawSize = b.At<uint32_t>(h + 16);
        sections.push_back({b.At<uint32_t>(h + 12), std::max(virtualSize, rawSize), rawSize, b.At<uint32_t>(h + 20)});
    }
    const auto directories = b.At<uint32_t>(optional + 108);
    // A directory past the stated count reads as 0, which the callers take as absent. Entries are
    // 8 bytes, so index 1 is at offset 120.
    auto directory = [&](uint32_t index) {
        return index < directories ? b.At<uint32_t>(optional + 112 + 8 * index) : 0;
    };
    auto at = [&](uint32_t rva) { return FileOffset(sections, rva); };

    if (const uint32_t exports = directory(0)) {
        const uint64_t e = at(exports);
        out.exportedFunctions = b.At<uint32_t>(e + 20);
        const auto names = b.At<uint32_t>(e + 24);
        // With no names the table's address may be 0, which no section need hold, so it is not
        // translated.
        const uint64_t nameTable = names ? at(b.At<uint32_t>(e + 32)) : 0;
        for (uint32_t i = 0; i < names; ++i) out.exports.insert(b.CString(at(b.At<uint32_t>(nameTable + 4 * i))));
    }
    if (const uint32_t imports = directory(1)) {
        for (uint64_t d = at(imports);; d += 20) {
            const auto lookup = b.At<uint32_t>(d);
            const auto name = b.At<uint32_t>(d + 12);
            const auto bound = b.At<uint32_t>(d + 16);
            if (name == 0 && lookup == 0 && bound == 0) break;  // the all-zero descriptor ends the list
            // Two descriptors for one library, even in different case, add to the same set.
            auto& names = out.imports[Lower(b.CString(at(name)))];
            // The lookup table is preferred because the other may already hold bound addresses
            // instead of names; it serves only when there is no lookup table.
            for (uint64_t t = at(lookup ? lookup : bound);; t += 8) {
                const auto thunk = b.At<uint64_t>(t);
                if (thunk == 0) break;
                if (thunk & kImportByOrdinal) {
                    // An import by number has no name to read, so ordinal 12 is recorded as "#12".
                    names.insert("#" + std::to_string(thunk & 0xFFFF));
                } else {
                    names.insert(b.CString(at(static_cast<uint32_t>(thunk)) + 2));  // past the hint
                }
            }
        }
    }
    return out;
}

std::filesystem::path ProgramFolder() {
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length equal to the buffer size means the path was cut short.
    if (length == 0 || length == MAX_PATH) throw std::runtime_error("GetModuleFileNameW failed");
    return std::filesystem::path(path).parent_path();
#else
    // The link leads to the program file itself, so starting it through a symbolic link still
    // finds the libraries beside the real file.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

}  // namespace bt
