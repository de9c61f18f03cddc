// A small writer of Microsoft Cabinet files for tests, since no Debian
// tool writes split sets or LZX: headers with the previous and next
// member names, folders, files (those that span members listed in each,
// with the continued-file folder indices), and data blocks with their
// checksums. Data is stored, not compressed: as plain blocks, as LZX
// uncompressed blocks, or as MSZIP stored deflate blocks; or raw bytes
// under any compression type, to feed a decoder what it cannot decode.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cabtest {

enum class Method { kNone, kLzx, kMszip, kRaw };

struct DosTime {
    int year = 2020, month = 1, day = 2, hour = 3, minute = 4, second = 6;
};

struct CabFile {
    CabFile(std::string name_, std::string data_, bool utf8Name_ = false, DosTime time_ = {})
        : name(std::move(name_)), data(std::move(data_)), utf8Name(utf8Name_), time(time_) {}
    std::string name;  // the bytes the header stores
    std::string data;
    bool utf8Name;  // sets the name-is-UTF-8 attribute
    DosTime time;
    bool readOnly = false;  // sets the read-only attribute
};

struct CabFolder {
    Method method = Method::kNone;
    int window = 16;       // LZX window bits
    uint16_t rawType = 0;  // the compression type stored for kRaw
    std::vector<CabFile> files;
    // Offsets in the folder's decoded bytes where the next member of the
    // set begins: the data block holding that byte is split across the
    // two members, and every file with bytes in it is listed in both.
    // Folders after it begin in the later member. libmspack joins a folder
    // only where the later member's part of it holds no file of its own,
    // so a break belongs in the folder's last file.
    std::vector<uint64_t> breaks;
};

struct SetLayout {
    // Names the headers record for the members, first to last; missing
    // ones are disk1.cab, disk2.cab, ...
    std::vector<std::string> names;
    bool checksums = true;
    uint16_t setId = 0x5EED;
    // Bytes each data block's header is followed by, which no checksum
    // covers; any makes the header announce its reserves.
    uint8_t blockReserve = 0;
};

// The members' bytes, first to last.
std::vector<std::string> WriteCabinets(const std::vector<CabFolder>& folders, const SetLayout& layout = {});

// The checksum of a data block as the format defines it.
uint32_t BlockChecksum(const std::string& data, uint16_t compressed, uint16_t uncompressed);

}  // namespace cabtest
