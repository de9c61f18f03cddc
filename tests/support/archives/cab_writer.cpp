/*
 * Builds cabinet sets in memory for tests, one string per cabinet. Each folder's files are joined
 * into one stream, cut into frames and wrapped as blocks of the folder's method without
 * compressing anything; a requested break splits a block and starts the next cabinet. Only when
 * all blocks are placed are the cabinets written, because a file's entry depends on whether the
 * neighbouring cabinets hold it too. Offsets and sizes not yet known are written as zero and
 * patched once the data before them is in place.
 */
#include "cab_writer.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace cabtest {

namespace {

constexpr size_t kFrame = 32768;  // decoded bytes of every data block but a folder's last
constexpr uint16_t kHasPrev = 0x0001;
constexpr uint16_t kHasNext = 0x0002;
constexpr uint16_t kHasReserve = 0x0004;
// These three stand in a file entry in place of a folder index when the file runs over a cabinet's
// edge.
constexpr uint16_t kContinuedFromPrev = 0xFFFD;
constexpr uint16_t kContinuedToNext = 0xFFFE;
constexpr uint16_t kContinuedPrevAndNext = 0xFFFF;
constexpr uint16_t kAttribReadOnly = 0x01;
constexpr uint16_t kAttribArchive = 0x20;
constexpr uint16_t kAttribUtf8Name = 0x80;

// Appends the low 16 bits, low byte first; higher bits are dropped, so callers must keep counts
// and sizes in range.
void Put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// Overwrites four bytes that must already be there; used to fill in the fields first written as
// zero.
void Set32(std::string& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// XORs the data as little-endian 32-bit words into the seed. Passing an earlier result as the seed
// continues a sum over a second buffer, as BlockChecksum does.
uint32_t Checksum(const uint8_t* data, size_t size, uint32_t seed) {
    uint32_t sum = seed;
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        sum ^=
            uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 | uint32_t{data[i + 2]} << 16 | uint32_t{data[i + 3]} << 24;
    }
    uint32_t rest = 0;
    // The one to three bytes left over are taken high byte first, unlike the full words: 01 02 03
    // gives 0x010203, not 0x030201. The cases fall through so that each byte moves i on for the
    // next.
    switch (size & 3) {
        case 3: rest |= uint32_t{data[i++]} << 16; [[fallthrough]];
        case 2: rest |= uint32_t{data[i++]} << 8; [[fallthrough]];
        case 1: rest |= data[i]; break;
        default: break;
    }
    return sum ^ rest;
}

// LZX reads its bits from 16-bit little-endian words, high bit first.
class BitWriter {
public:
    void Bits(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            word_ = static_cast<uint16_t>((word_ << 1) | ((value >> i) & 1));
            if (++used_ == 16) Flush();
        }
    }
    // Fills the current word with zero bits. Without it the last bits stay in word_ and are
    // missing from bytes(); on a word boundary it adds nothing.
    void Align() {
        if (used_ > 0) Bits(0, 16 - used_);
    }
    const std::string& bytes() const { return out_; }

private:
    void Flush() {
        Put16(out_, word_);
        word_ = 0;
        used_ = 0;
    }
    std::string out_;
    uint16_t word_ = 0;
    int used_ = 0;
};

// One frame of decoded bytes as the folder's method stores it.
std::string EncodeFrame(const CabFolder& folder, const std::string& frame, bool first) {
    switch (folder.method) {
        case Method::kNone:
        // Raw data is stored as the caller gave it, so its stored size also serves as its decoded
        // size.
        case Method::kRaw: return frame;
        case Method::kLzx: {
            // An uncompressed block per frame: (on the folder's first, the
            // translation flag, off), type 3, 24-bit length, alignment to
            // 16 bits, the three repeat offsets, the bytes, a pad to even.
            BitWriter bits;
            if (first) bits.Bits(0, 1);
            bits.Bits(3, 3);
            bits.Bits(static_cast<uint32_t>(frame.size()), 24);
            // 28 bits on the first frame or 27 on later ones both fill up to 32, so with the three
            // offsets the block's header is 16 bytes either way.
            bits.Align();
            std::string out = bits.bytes();
            for (int i = 0; i < 3; ++i) Put32(out, 1);
            out += frame;
            // Keeps the block at an even length, as LZX input is read in 16-bit words;
            // WriteCabinets subtracts this byte when it works out where the frame begins.
            if (frame.size() % 2 != 0) out += '\0';
            return out;
        }
        case Method::kMszip: {
            // "CK", then one final stored deflate block.
            std::string out = "CK";
            // Final-block bit set, type 0 (stored), the rest of the byte padding; the length and
            // its complement follow.
            out += '\x01';
            Put16(out, static_cast<uint32_t>(frame.size()));
            Put16(out, static_cast<uint32_t>(~frame.size() & 0xFFFF));
            return out + frame;
        }
    }
    return frame;
}

uint16_t CompressionType(const CabFolder& folder) {
    switch (folder.method) {
        case Method::kNone: return 0;
        case Method::kMszip: return 1;
        // The window's exponent goes in the high byte: a window of 15 gives 0x0F03, one of 21
        // gives 0x1503.
        case Method::kLzx: return static_cast<uint16_t>(3 | (folder.window << 8));
        // The caller's number is written unchecked, so a folder can claim any method for its raw
        // bytes.
        case Method::kRaw: return folder.rawType;
    }
    return 0;
}

// A whole stored block, or one part of a block that was split between cabinets.
struct Piece {
    size_t folder;
    std::string data;
    uint16_t decoded;  // 0 for a block that goes on in the next member
};

// The decoded bytes of a folder whose blocks a member completes.
struct Span {
    uint64_t start = 0;
    uint64_t end = 0;
};

// One cabinet of the set while it is being planned; the blocks of all its folders share one list,
// in the order they were made.
struct Member {
    std::vector<Piece> pieces;
    std::vector<size_t> folders;  // present, in order
    std::map<size_t, Span> spans;
};

}  // namespace

// The data is summed first and the two sizes then go in as one more word: sizes 5 and 5 add
// 0x00050005. For the first part of a split block the uncompressed size is 0.
uint32_t BlockChecksum(const std::string& data, uint16_t compressed, uint16_t uncompressed) {
    const uint32_t sum = Checksum(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
    const uint8_t sizes[4] = {static_cast<uint8_t>(compressed & 0xFF), static_cast<uint8_t>(compressed >> 8),
                              static_cast<uint8_t>(uncompressed & 0xFF), static_cast<uint8_t>(uncompressed >> 8)};
    return Checksum(sizes, 4, sum);
}

// Works in two passes: the first spreads the blocks over members, the second writes each member's
// header, folders, files and data. Without breaks the result is a single cabinet, into which all
// folders go.
std::vector<std::string> WriteCabinets(const std::vector<CabFolder>& folders, const SetLayout& layout) {
    std::vector<Member> members(1);
    std::vector<uint64_t> folderSize(folders.size(), 0);
    // Enters the folder in the current member once, with an empty span at the bytes completed so
    // far. Folders are handled in order, so comparing with the last one is enough. It must run
    // again after each new member, and it looks up members.back() afresh because the vector may
    // have moved.
    auto present = [&](size_t folder) {
        Member& member = members.back();
        if (member.folders.empty() || member.folders.back() != folder) {
            member.folders.push_back(folder);
            member.spans[folder] = {folderSize[folder], folderSize[folder]};
        }
    };
    for (size_t f = 0; f < folders.size(); ++f) {
        const CabFolder& folder = folders[f];
        std::string stream;
        for (const CabFile& file : folder.files) stream += file.data;
        // Called before any block, so that a folder without data still gets an entry, with no
        // blocks.
        present(f);
        for (size_t at = 0; at < stream.size(); at += kFrame) {
            const std::string frame = stream.substr(at, kFrame);
            const std::string block = EncodeFrame(folder, frame, at == 0);
            // Where the frame's bytes begin in the stored block.
            const size_t header = block.size() - frame.size() - (folder.method == Method::kLzx ? frame.size() % 2 : 0);
            size_t done = 0;
            for (const uint64_t split : folder.breaks) {
                // Breaks are positions in the folder's decoded bytes, and each acts on the frame
                // that contains it; one at or past the folder's end has no effect.
                if (split < at || split >= at + frame.size()) continue;
                // For MSZIP the header is 7 bytes, so a break at 40000 falls in the frame at 32768
                // and cuts the block at 7 + 7232 = 7239.
                size_t cut = header + static_cast<size_t>(split - at);
                // A break on the first byte of an uncompressed frame gives 0 and is moved to 1, so
                // that the earlier member gets at least one byte of the block.
                cut = std::clamp<size_t>(cut, done + 1, block.size() - 1);
                if (cut <= done) continue;
                present(f);
                members.back().pieces.push_back({f, block.substr(done, cut - done), 0});
                done = cut;
                members.emplace_back();
            }
            present(f);
            members.back().pieces.push_back({f, block.substr(done), static_cast<uint16_t>(frame.size())});
            // Counted only when a block is complete, so the bytes of a split block belong to the
            // span of the member with its last part. With 70000 bytes and a break at 40000 the
            // first member spans 0 to 32768 and the second 32768 to 70000.
            folderSize[f] += frame.size();
            members.back().spans[f].end = folderSize[f];
        }
    }

    const size_t count = members.size();
    auto nameOf = [&](size_t m) {
        return m < layout.names.size() ? layout.names[m] : "disk" + std::to_string(m + 1) + ".cab";
    };
    std::vector<std::string> out;
    for (size_t m = 0; m < count; ++m) {
        const Member& member = members[m];
        // Which members each file of this member's folders appears in.
        struct Listed {
            const CabFile* file;
            uint64_t offset;
            uint16_t folderIndex;
        };
        std::vector<Listed> listed;
        for (size_t local = 0; local < member.folders.size(); ++local) {
            const size_t f = member.folders[local];
            uint64_t offset = 0;
            for (const CabFile& file : folders[f].files) {
                auto holds = [&](const Member& other) {
                    const auto it = other.spans.find(f);
                    if (it == other.spans.end()) return false;
                    const Span span = it->second;
                    // Half-open ranges that overlap: a file ending at 32768 is not in a member
                    // whose span starts there.
                    if (!file.data.empty()) return offset < span.end && offset + file.data.size() > span.start;
                    // An empty file overlaps nothing, so it goes to the member whose span contains
                    // its offset, or, at the folder's end, to the last member with that folder.
                    // The look at the next member needs `other` to be an element of members, not a
                    // copy.
                    const bool last =
                        &other == &members.back() || (&other + 1)->spans.find(f) == (&other + 1)->spans.end();
                    return (offset >= span.start && offset < span.end) || (last && offset >= span.end);
                };
                if (holds(member)) {
                    const bool inPrev = m > 0 && holds(members[m - 1]);
                    const bool inNext = m + 1 < count && holds(members[m + 1]);
                    // An ordinary index counts the folders of this member, not of the set: folder
                    // 1 has index 0 in a member that begins with it.
                    const uint16_t index = inPrev && inNext ? kContinuedPrevAndNext
                                           : inPrev         ? kContinuedFromPrev
                                           : inNext         ? kContinuedToNext
                                                            : static_cast<uint16_t>(local);
                    listed.push_back({&file, offset, index});
                }
                offset += file.data.size();
            }
        }

        std::string cab = "MSCF";
        Put32(cab, 0);
        Put32(cab, 0);  // cbCabinet, set below
        Put32(cab, 0);
        Put32(cab, 0);  // coffFiles, set below
        Put32(cab, 0);
        cab += '\x03';
        cab += '\x01';
        Put16(cab, static_cast<uint32_t>(member.folders.size()));
        Put16(cab, static_cast<uint32_t>(listed.size()));
        Put16(cab,
              (m > 0 ? kHasPrev : 0) | (m + 1 < count ? kHasNext : 0) | (layout.blockReserve > 0 ? kHasReserve : 0));
        Put16(cab, layout.setId);
        Put16(cab, static_cast<uint32_t>(m));
        if (layout.blockReserve > 0) {
            Put16(cab, 0);  // no header reserve
            cab += '\0';    // no folder reserve
            // The size of the gap that every block header in this cabinet then carries before its
            // data.
            cab += static_cast<char>(layout.blockReserve);
        }
        if (m > 0) {
            // Adding the character '\0' appends a real terminator, which a "\0" literal would not.
            cab += nameOf(m - 1) + '\0';
            cab += "Disk " + std::to_string(m) + '\0';
        }
        if (m + 1 < count) {
            cab += nameOf(m + 1) + '\0';
            cab += "Disk " + std::to_string(m + 2) + '\0';
        }
        std::vector<size_t> folderAt;
        for (const size_t f : member.folders) {
            folderAt.push_back(cab.size());
            Put32(cab, 0);  // coffCabStart, set below
            const auto blocks = std::count_if(member.pieces.begin(), member.pieces.end(),
                                              [f](const Piece& piece) { return piece.folder == f; });
            Put16(cab, static_cast<uint32_t>(blocks));
            Put16(cab, CompressionType(folders[f]));
        }
        // The file entries start right after the folder entries, whose length is known only now.
        Set32(cab, 16, static_cast<uint32_t>(cab.size()));
        for (const Listed& item : listed) {
            const DosTime& t = item.file->time;
            Put32(cab, static_cast<uint32_t>(item.file->data.size()));
            // Size and offset describe the whole file within its folder, also in a member that
            // holds only part of it.
            Put32(cab, static_cast<uint32_t>(item.offset));
            Put16(cab, item.folderIndex);
            // DOS date with the year counted from 1980: 2020-01-01 becomes 40, 1, 1, or 0x5021.
            Put16(cab, static_cast<uint32_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day));
            // Seconds are kept in steps of two, so an odd second is rounded down: 12:30:11 is
            // stored as 12:30:10, or 0x63C5.
            Put16(cab, static_cast<uint32_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2)));
            Put16(cab, kAttribArchive | (item.file->utf8Name ? kAttribUtf8Name : 0) |
                           (item.file->readOnly ? kAttribReadOnly : 0));
            cab += item.file->name + '\0';
        }
        for (size_t local = 0; local < member.folders.size(); ++local) {
            // Each folder's blocks are written together, so its start is simply the cabinet's
            // length at this point.
            Set32(cab, folderAt[local], static_cast<uint32_t>(cab.size()));
            for (const Piece& piece : member.pieces) {
                if (piece.folder != member.folders[local]) continue;
                const auto size = static_cast<uint16_t>(piece.data.size());
                // Zero means that the block carries no checksum.
                Put32(cab, layout.checksums ? BlockChecksum(piece.data, size, piece.decoded) : 0);
                Put16(cab, size);
                Put16(cab, piece.decoded);
                cab.append(layout.blockReserve, '\xA5');
                cab += piece.data;
            }
        }
        // The total size is patched last, when nothing more will be appended.
        Set32(cab, 8, static_cast<uint32_t>(cab.size()));
        out.push_back(std::move(cab));
    }
    return out;
}

}  // namespace cabtest
