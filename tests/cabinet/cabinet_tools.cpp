/*
 * Builds folder descriptions from fixed seeds for the cabinet writer, puts the written members on
 * disk, and opens cabinets through HostIO calls. Contents takes the expected bytes from the
 * descriptions, not from the cabinets. HostCabinet opens the archive once, in its constructor; its
 * status must be checked before Open, which goes through that archive stream and yields the entry
 * that ReadAll drains.
 */
#include "cabinet_tools.h"

#include <cstdlib>
#include <ctime>

#include "tools.h"

namespace cabtest {

std::vector<CabFolder> ChainedSet() {
    CabFolder stored;
    stored.method = Method::kNone;
    stored.files = {{"a1.txt", rt::TextBytes(40000, 1)},
                    {"a2.txt", rt::TextBytes(3000, 2)},
                    {"span1.bin", rt::NoiseBytes(150000, 3)}};
    // The two text files take 43,000 bytes, so the cut falls halfway through span1.bin.
    stored.breaks = {43000 + 75000};
    CabFolder lzx;
    lzx.method = Method::kLzx;
    lzx.window = 17;
    lzx.files = {{"b1.txt", rt::TextBytes(10000, 4)}, {"span2.bin", rt::NoiseBytes(200001, 5)}};
    lzx.breaks = {10000 + 150000};
    CabFolder zip;
    zip.method = Method::kMszip;
    zip.files = {{"c\\last.txt", rt::TextBytes(5000, 6)}, {"empty.txt", ""}};
    return {stored, lzx, zip};
}

std::vector<CabFolder> ThroughSet() {
    CabFolder lzx;
    lzx.method = Method::kLzx;
    lzx.window = 21;
    lzx.files = {{"first.txt", rt::TextBytes(1000, 7)}, {"through.bin", rt::NoiseBytes(300000, 8)}};
    // through.bin starts at byte 1,000, so the three members hold 99,000, 100,000 and 101,000
    // bytes of it.
    lzx.breaks = {100000, 200000};
    CabFolder stored;
    stored.files = {{"after.txt", rt::TextBytes(777, 9)}};
    return {lzx, stored};
}

std::vector<fs::path> WriteMembers(const fs::path& dir, const std::vector<std::string>& members,
                                   const std::vector<std::string>& names) {
    std::vector<fs::path> paths;
    for (size_t i = 0; i < members.size(); ++i) {
        // Throws when there are fewer names than members; spare names are ignored.
        paths.push_back(dir / names.at(i));
        rt::WriteFile(paths.back(), members[i]);
    }
    return paths;
}

std::map<std::string, std::string> Contents(const std::vector<CabFolder>& folders) {
    std::map<std::string, std::string> files;
    for (const CabFolder& folder : folders) {
        for (const CabFile& file : folder.files) {
            std::string path = file.name;
            for (char& c : path) {
                if (c == '\\') c = '/';
            }
            files[path] = file.data;
        }
    }
    return files;
}

ZoneScope::ZoneScope(const char* zone) {
    // Copied, as setenv may invalidate the pointer from getenv. Stays without a value when TZ was
    // unset, which the destructor tells from an empty TZ.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
}

ZoneScope::~ZoneScope() {
    if (saved_) {
        ::setenv("TZ", saved_->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

HostCabinet::HostCabinet(HostIO* parent) {
    ArchiveOpenParams params{};
    params.fileId = ARCFILTER_FILE_ID_CAB;
    HostIO* slot = parent;
    status_ = parent->IOOpen(&slot, HOSTIO_TYPE_CAB_ARCHIVE, &params, HOSTIO_OPEN_MODE);
    archive_.reset(slot);
    // Read back even when the open fails, as the flags then say why.
    flags_ = params.flags;
}

int32_t HostCabinet::Open(uint16_t index, uint16_t mode, refhost::StreamPtr* entry) const {
    EntryOpenParams params{};
    params.archive = archive_.get();
    params.mode = mode;
    params.entryIndex = index;
    HostIO* slot = nullptr;
    const int32_t status = archive_->IOOpen(&slot, HOSTIO_TYPE_CAB_ENTRY, &params, HOSTIO_OPEN_MODE);
    // Replaces what the caller's pointer held, whatever the status.
    entry->reset(slot);
    return status;
}

std::string HostCabinet::ReadAll(HostIO* entry, int32_t* status, uint32_t chunk) {
    std::string bytes;
    std::string buffer(chunk, '\0');
    for (;;) {
        uint32_t got = 0;
        *status = entry->IORead(entry, buffer.data(), chunk, &got);
        // Appended before the status is looked at, so bytes that came with a failing read are
        // kept.
        bytes.append(buffer.data(), got);
        if (*status != 0 || got == 0) return bytes;
    }
}

}  // namespace cabtest
