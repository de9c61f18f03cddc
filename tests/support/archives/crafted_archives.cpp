/*
 * Builds 7z archives byte by byte, rewrites the headers of finished ones in memory, and lays out a
 * bare PE image. Small appenders grow a header string from little-endian fields, variable-length
 * numbers and length-prefixed properties. Both archive writers put stored data after the 32-byte
 * signature header and the plain header after the data. The checksums nest: the header's CRC goes
 * into the start fields, whose own CRC goes into the signature header, so any change to a header
 * means redoing both in that order. Edits to an archive need its header still plain, so they come
 * before it is compressed.
 */
#include "crafted_archives.h"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>

namespace rel {

namespace {

// Low byte first, cutting off what does not fit: 0x1234 in 2 bytes gives 34 12. A count of 0
// appends nothing, which PutNumber relies on for values below 128.
void PutLe(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// 7z's variable-length number: the leading one bits of the first byte
// count the bytes that follow, low byte first.
void PutNumber(std::string& out, uint64_t value) {
    // Each extra byte adds seven bits of range. For 300, one extra byte is enough (128 <= 300 <
    // 16384): the high part 1 joins the mask 0x80 as 0x81, and the low byte 0x2C follows.
    int extra = 0;
    while (extra < 8 && value >= (uint64_t{1} << (7 * (extra + 1)))) ++extra;
    // From 2^56 up the first byte is all length bits with no room for value bits, and the shift by
    // 64 below would be undefined.
    if (extra == 8) {
        out += '\xFF';
        PutLe(out, value, 8);
        return;
    }
    const auto high = static_cast<uint8_t>(value >> (8 * extra));
    // The cast keeps `extra` one bits at the top. The loop's bound leaves `high` under 2^(7 -
    // extra), so the two never overlap and a zero bit stays between them.
    const auto mask = static_cast<uint8_t>(0xFF00u >> extra);
    out += static_cast<char>(mask | high);
    PutLe(out, value, extra);
}

// First item in the highest bit, unused bits zero: true, false, true gives 0xA0, and nine items
// take two bytes.
std::string Bits(const std::vector<bool>& bits) {
    std::string out((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
    }
    return out;
}

// The length precedes the body, so a caller has to build the whole body first.
void PutProperty(std::string& out, uint8_t id, const std::string& body) {
    out += static_cast<char>(id);
    PutNumber(out, body.size());
    out += body;
}

// Writes at a given offset whatever the file position, going on after a short write. An offset
// past the end leaves a gap that reads as zeros.
void WriteAt(int fd, uint64_t offset, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) throw std::runtime_error("cannot write the crafted archive");
        done += static_cast<size_t>(n);
    }
}

// Windows file time: 100-nanosecond ticks since 1601, hence the Unix seconds plus the 11644473600
// seconds from 1601 to 1970, times ten million.
constexpr uint64_t kFileTime2020 = (1577836800ull + 11644473600ull) * 10000000ull;  // 2020-01-01 00:00:00

}  // namespace

uint32_t Crc32(const std::string& bytes) {
    // zlib's, not the reference host's: the archives check the reader.
    return static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Widens each byte to one unit and decodes no UTF-8, so the input must be ASCII.
std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Gives each entry with data a Copy folder of its own. No CRC of the file data is stored, so a
// reader has none to check the contents against.
void WriteSevenZip(const fs::path& path, const std::vector<CraftedEntry>& entries) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());

    // Packed streams right after the 32-byte signature header.
    uint64_t offset = 32;
    std::vector<const CraftedEntry*> streams;
    std::vector<bool> emptyStream, emptyFile;
    for (const CraftedEntry& e : entries) {
        // Folders and empty files have no packed stream. The first bit list has one bit per entry,
        // the second one only per entry without data: a folder, a 3-byte file and an empty file
        // give 1,0,1 and 0,1.
        const bool hasData = !e.folder && e.size() > 0;
        emptyStream.push_back(!hasData);
        if (!hasData) emptyFile.push_back(!e.folder);
        if (!hasData) continue;
        streams.push_back(&e);
        // Only the marks of a sparse entry are written; the rest stays a gap. The offset still
        // moves on by the full size, so the next stream or the header lands after it.
        if (e.sparseSize != 0) {
            for (const auto& [at, bytes] : e.marks) WriteAt(fd, offset + at, bytes);
        } else {
            WriteAt(fd, offset, e.bytes);
        }
        offset += e.size();
    }

    std::string header;
    header += '\x01';  // Header
    if (!streams.empty()) {
        header += '\x04';  // MainStreamsInfo
        header += '\x06';  // PackInfo
        // The pack position counts from the end of the signature header, so 0 means file offset
        // 32.
        PutNumber(header, 0);
        PutNumber(header, streams.size());
        header += '\x09';  // Size
        for (const CraftedEntry* e : streams) PutNumber(header, e->size());
        header += '\x00';
        header += '\x07';  // UnPackInfo
        header += '\x0B';  // Folder
        PutNumber(header, streams.size());
        header += '\x00';                                                                      // not external
        // The explicit length keeps the zero byte, at which a plain C string would end.
        for (size_t i = 0; i < streams.size(); ++i) header += std::string("\x01\x01\x00", 3);  // one coder: Copy
        header += '\x0C';                                                                      // CodersUnPackSize
        // A declared size changes only what the folder claims to unpack to; the packed size above
        // stays the real one.
        for (const CraftedEntry* e : streams) PutNumber(header, e->declaredSize.value_or(e->size()));
        header += '\x00';
        header += '\x08';  // SubStreamsInfo: one stream per folder
        header += '\x00';
        header += '\x00';
    }
    header += '\x05';  // FilesInfo
    PutNumber(header, entries.size());
    if (streams.size() != entries.size()) {
        PutProperty(header, 0x0E, Bits(emptyStream));  // EmptyStream
        PutProperty(header, 0x0F, Bits(emptyFile));    // EmptyFile: which of those are files
    }
    std::string names(1, '\0');  // not external
    for (const CraftedEntry& e : entries) {
        for (char16_t unit : e.name) PutLe(names, unit, 2);
        PutLe(names, 0, 2);
    }
    PutProperty(header, 0x11, names);  // Name
    std::string times("\x01\x00", 2);  // all defined, not external
    for (size_t i = 0; i < entries.size(); ++i) PutLe(times, kFileTime2020, 8);
    PutProperty(header, 0x14, times);  // MTime
    bool modes = false;
    // One entry with a mode or attributes is enough to write the property, and then each entry
    // needs a value, since the list is marked all defined.
    for (const CraftedEntry& e : entries) modes |= e.unixMode != 0 || e.attributes.has_value();
    if (modes) {
        // Windows attributes in the low half; 0x8000 marks a Unix mode in the high half.
        std::string attributes("\x01\x00", 2);  // all defined, not external
        for (const CraftedEntry& e : entries) {
            // Mode 0x81A4 (a regular file, 0644) gives 0x81A48020 for a file. Attributes set on
            // the entry replace the whole value, mode included.
            const uint32_t mode = e.unixMode != 0 ? 0x8000u | (e.unixMode << 16) : 0;
            PutLe(attributes, e.attributes.value_or(mode | (e.folder ? 0x10u : 0x20u)), 4);
        }
        PutProperty(header, 0x15, attributes);  // Attributes
    }
    // The first zero ends FilesInfo, the second the Header.
    header += '\x00';
    header += '\x00';
    WriteAt(fd, offset, header);

    std::string start;
    // Offset, length and CRC of the header make 20 bytes. With the 8 bytes of signature and
    // version and the 4 of this block's CRC they fill the 32 bytes left free at the start.
    PutLe(start, offset - 32, 8);
    PutLe(start, header.size(), 8);
    PutLe(start, Crc32(header), 4);
    std::string signature("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    PutLe(signature, Crc32(start), 4);
    WriteAt(fd, 0, signature + start);
    // Some file systems report a failed write only on close.
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + path.string());
}

// All files share one Copy folder, their bytes joined in order. `packedSize` alters only the
// packed size the header states: the start fields use the real size, so the header is still found.
void WriteSolidCopy(const fs::path& path, const std::vector<std::pair<std::u16string, std::string>>& files,
                    std::optional<uint64_t> packedSize) {
    std::string data;
    for (const auto& file : files) data += file.second;
    std::string header("\x01\x04\x06", 3);  // Header, MainStreamsInfo, PackInfo
    PutNumber(header, 0);
    PutNumber(header, 1);
    header += '\x09';  // Size
    PutNumber(header, packedSize.value_or(data.size()));
    header += '\x00';
    header += std::string("\x07\x0B\x01\x00\x01\x01\x00\x0C", 8);  // UnPackInfo: one folder, one coder: Copy
    PutNumber(header, data.size());
    header += '\x00';
    header += std::string("\x08\x0D", 2);  // SubStreamsInfo: NumUnpackStream
    PutNumber(header, files.size());
    // A reader takes the last size as what remains of the folder: for files of 3, 3 and 4 bytes
    // only 3 and 3 are stored.
    header += '\x09';  // the sizes of all but the last
    for (size_t i = 0; i + 1 < files.size(); ++i) PutNumber(header, files[i].second.size());
    header += std::string("\x00\x00\x05", 3);
    PutNumber(header, files.size());
    std::string names(1, '\0');  // not external
    for (const auto& file : files) {
        for (char16_t unit : file.first) PutLe(names, unit, 2);
        PutLe(names, 0, 2);
    }
    PutProperty(header, 0x11, names);  // Name
    header += std::string("\x00\x00", 2);

    std::string start;
    PutLe(start, data.size(), 8);
    PutLe(start, header.size(), 8);
    PutLe(start, Crc32(header), 4);
    std::string archive("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    PutLe(archive, Crc32(start), 4);
    archive += start + data + header;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    WriteAt(fd, 0, archive);
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + path.string());
}

// The edit works on a copy and may change its length; when it returns false the archive is left as
// it was.
bool EditPlainHeader(std::string* archive, const std::function<bool(std::string* header)>& edit) {
    if (archive->size() < 32) return false;
    auto le = [archive](size_t at, int bytes) {
        uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>((*archive)[at + i]);
        return value;
    };
    const uint64_t start = 32 + le(12, 8);
    const uint64_t length = le(20, 8);
    // Subtracting rather than adding keeps a huge length from wrapping round.
    if (start > archive->size() || length > archive->size() - start) return false;
    std::string header = archive->substr(start, length);
    // A compressed header starts with 0x17 and is refused here.
    if (header.empty() || header[0] != '\x01' || !edit(&header)) return false;
    archive->replace(start, length, header);
    // The header's offset is kept, as it still starts at the same place; only its size and CRC
    // change.
    std::string fields = archive->substr(12, 8);
    PutLe(fields, header.size(), 8);
    PutLe(fields, Crc32(header), 4);
    archive->replace(12, 20, fields);
    std::string crc;
    PutLe(crc, Crc32(fields), 4);
    archive->replace(8, 4, crc);
    return true;
}

// `attributes` needs one value per entry, as the list is marked all defined. If compression fails
// after the edit, false is returned with the archive already holding the padded plain header.
bool PadAndEncodeHeader(std::string* archive, const std::vector<uint32_t>& attributes, size_t padding) {
    // The Header's and the FilesInfo's end marks close the plain header.
    const bool edited = EditPlainHeader(archive, [&](std::string* header) {
        if (header->size() < 2 || header->compare(header->size() - 2, 2, std::string(2, '\0')) != 0) return false;
        std::string added;
        std::string attributeBody("\x01\x00", 2);  // all defined, not external
        for (uint32_t value : attributes) PutLe(attributeBody, value, 4);
        PutProperty(added, 0x15, attributeBody);  // Attributes
        // The fixed seed gives the same bytes on each run, and random bytes hardly compress, so
        // the packed header stays about as large as the padding.
        std::string noise(padding, '\0');
        std::mt19937 random(7);
        for (char& c : noise) c = static_cast<char>(random());
        PutProperty(added, 0x19, noise);  // Dummy
        header->insert(header->size() - 2, added);
        return true;
    });
    if (!edited) return false;
    auto le = [archive](size_t at) {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>((*archive)[at + i]);
        return value;
    };
    const uint64_t packPos = le(12);
    // Takes everything to the end of the archive, so the header must be the last thing in it.
    const std::string plain = archive->substr(32 + packPos);

    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 0)) return false;
    options.dict_size = 1 << 20;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Incompressible input can grow a little; if this room were too small the encoder would return
    // an error, not write past it.
    std::string packed(plain.size() + plain.size() / 2 + 4096, '\0');
    size_t packedSize = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                               reinterpret_cast<uint8_t*>(packed.data()), &packedSize, packed.size()) != LZMA_OK)
        return false;
    packed.resize(packedSize);
    uint32_t propertiesSize = 0;
    // The coder record below states a property length of 5 outright.
    if (lzma_properties_size(&propertiesSize, filters) != LZMA_OK || propertiesSize != 5) return false;
    std::string properties(5, '\0');
    if (lzma_properties_encode(filters, reinterpret_cast<uint8_t*>(properties.data())) != LZMA_OK) return false;

    std::string encoded("\x17\x06", 2);  // EncodedHeader, PackInfo
    PutNumber(encoded, packPos);
    PutNumber(encoded, 1);
    encoded += '\x09';
    PutNumber(encoded, packed.size());
    encoded += '\x00';
    // 0x23 means a 3-byte method id (03 01 01) with properties following; the last byte is their
    // length.
    encoded += std::string("\x07\x0B\x01\x00\x01\x23\x03\x01\x01\x05", 10);  // one folder, one coder: LZMA
    encoded += properties;
    encoded += '\x0C';
    PutNumber(encoded, plain.size());
    encoded += std::string("\x0A\x01", 2);  // the folder's CRC
    PutLe(encoded, Crc32(plain), 4);
    encoded += std::string("\x00\x00", 2);

    // The packed header takes the plain one's place and the encoded header follows. With packPos
    // 1000 and 600 packed bytes, the start fields say 1600, which is file offset 1632.
    archive->resize(32 + packPos);
    *archive += packed + encoded;
    std::string fields;
    PutLe(fields, packPos + packed.size(), 8);
    PutLe(fields, encoded.size(), 8);
    PutLe(fields, Crc32(encoded), 4);
    archive->replace(12, 20, fields);
    std::string crc;
    PutLe(crc, Crc32(fields), 4);
    archive->replace(8, 4, crc);
    return true;
}

// Equal lengths keep the header's size and all that follows the name in place. Only the first
// match is replaced, and false comes back when there is none.
bool ReplaceStoredName(std::string* archive, const std::u16string& from, const std::u16string& to) {
    if (from.size() != to.size()) return false;
    // With the zero unit that ends it; a test picks a name that is no
    // other name's tail.
    std::string stored, patched;
    for (char16_t unit : from) PutLe(stored, unit, 2);
    for (char16_t unit : to) PutLe(patched, unit, 2);
    PutLe(stored, 0, 2);
    PutLe(patched, 0, 2);
    return EditPlainHeader(archive, [&](std::string* header) {
        const size_t at = header->find(stored);
        if (at == std::string::npos) return false;
        header->replace(at, patched.size(), patched);
        return true;
    });
}

// The section's raw pointer and size are stored as given, not checked against the image, so they
// may point past its end.
std::string PeHeaders(uint32_t pointerToRawData, uint32_t sizeOfRawData, size_t size) {
    constexpr uint32_t kLfanew = 0x80;
    constexpr uint16_t kOptionalHeader = 240;  // PE32+
    // The headers end at byte 432 (128 + 24 + 240 + 40 for the section), so 512 bytes hold them
    // however small `size` is.
    std::string image(std::max<size_t>(size, 0x200), '\0');
    auto put = [&image](size_t at, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) image[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    image[0] = 'M';
    image[1] = 'Z';
    put(60, kLfanew, 4);
    put(kLfanew, 0x00004550, 4);  // PE\0\0
    put(kLfanew + 4, 0x8664, 2);  // x86-64
    put(kLfanew + 6, 1, 2);       // one section
    // Readers find the section table by this size, so it must agree with `section` below.
    put(kLfanew + 20, kOptionalHeader, 2);
    put(kLfanew + 22, 0x0022, 2);  // executable, large addresses
    put(kLfanew + 24, 0x020B, 2);  // PE32+ magic
    const size_t section = kLfanew + 24 + kOptionalHeader;
    image.replace(section, 8, std::string(".data\0\0\0", 8));
    put(section + 8, sizeOfRawData, 4);  // VirtualSize
    put(section + 12, 0x1000, 4);        // VirtualAddress
    put(section + 16, sizeOfRawData, 4);
    put(section + 20, pointerToRawData, 4);
    put(section + 36, 0xC0000040u, 4);  // initialised data, read, write
    return image;
}

}  // namespace rel
