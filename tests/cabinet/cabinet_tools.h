// What the Cabinet tests share: the sets they write, the reference bytes
// of their entries, and a Cabinet archive opened straight through the
// reference host's HostIO streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "arcfilter/filter.h"
#include "arcfilter/host_io.h"
#include "cab_writer.h"
#include "refhost/stream/streams.h"

namespace cabtest {

namespace fs = std::filesystem;

// Three members: a stored folder whose last file runs from the first
// member into the second, an LZX folder whose last file runs from the
// second into the third, an MSZIP folder in the third.
std::vector<CabFolder> ChainedSet();
// Three members that one file runs through, from the first to the last.
std::vector<CabFolder> ThroughSet();

// The names the set's headers record, and those its files have on disk
// (the same names in other case).
inline const std::vector<std::string> kRecordedNames = {"DISK1.CAB", "DISK2.CAB", "DISK3.CAB"};
inline const std::vector<std::string> kDiskNames = {"disk1.cab", "Disk2.cab", "disk3.CAB"};

// Writes `members` into `dir` under `names`; returns their paths.
std::vector<fs::path> WriteMembers(const fs::path& dir, const std::vector<std::string>& members,
                                   const std::vector<std::string>& names = kDiskNames);

// Every file of the folders by the path cabextract gives it ('/' between
// folders), with its bytes.
std::map<std::string, std::string> Contents(const std::vector<CabFolder>& folders);

// Runs the rest of a scope in another time zone.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone);
    ~ZoneScope();
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::optional<std::string> saved_;
};

// A Cabinet archive stream over a HostIO, and its entries.
class HostCabinet {
public:
    // Opens type 41 over `parent`, which must outlive this object.
    explicit HostCabinet(HostIO* parent);
    int32_t status() const { return status_; }
    uint64_t flags() const { return flags_; }
    HostIO* archive() const { return archive_.get(); }

    int32_t Open(uint16_t index, uint16_t mode, refhost::StreamPtr* entry) const;
    // Reads `entry` to its end or first failure; `status` says which.
    static std::string ReadAll(HostIO* entry, int32_t* status, uint32_t chunk = 32768);

private:
    refhost::StreamPtr archive_;
    int32_t status_ = 0;
    uint64_t flags_ = 0;
};

}  // namespace cabtest
