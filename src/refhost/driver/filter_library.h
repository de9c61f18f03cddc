// The filter as a host loads it: a dynamic library opened at run time whose
// routine table VwGetRtns fills. Every call after loading goes through
// that table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arcfilter/filter.h"
#include "platform/library.h"

namespace refhost {

class FilterLibrary {
public:
    // The interface version the host asks for: the full table.
    static constexpr uint16_t kInterfaceVersion = 30;

    // Loads the library at `path`, and the host's libraries beside it first;
    // null with `error` set on failure.
    static std::unique_ptr<FilterLibrary> Load(const std::string& path, std::string* error);
    ~FilterLibrary();
    FilterLibrary(const FilterLibrary&) = delete;
    FilterLibrary& operator=(const FilterLibrary&) = delete;

    const std::string& path() const { return path_; }

    uint16_t GetInfo(void* buffer, uint16_t id) const;
    FilterProc* AllocProc() const;
    void FreeProc(FilterProc* proc) const;
    void LocalUp(FilterProc* proc) const;
    void SetSoRtn(int16_t id, void* routine, FilterProc* proc) const;
    void SetUser(SoUser user1, SoUser user2, FilterProc* proc) const;
    void GetData(void* data, FilterProc* proc) const;
    void SetData(const void* data, FilterProc* proc) const;
    uint16_t StreamOpen(HostIO* stream, uint16_t fileId, OpenInfo* info, FilterProc* proc) const;
    void StreamClose(FilterProc* proc) const;
    uint16_t StreamSection(FilterProc* proc) const;
    uint16_t StreamRead(FilterProc* proc) const;
    uint16_t DoSpecial(ExtractRequest* request, uint16_t* result, FilterProc* proc) const;

private:
    FilterLibrary(std::unique_ptr<platform::Library> library, std::string path,
                  std::vector<std::unique_ptr<platform::Library>> hostLibraries)
        : library_(std::move(library)), path_(std::move(path)), hostLibraries_(std::move(hostLibraries)) {}

    template <typename Fn>
    Fn Slot(int slot) const {
        return reinterpret_cast<Fn>(rtns_.slot[slot]);
    }

    std::unique_ptr<platform::Library> library_;
    std::string path_;
    std::vector<std::unique_ptr<platform::Library>> hostLibraries_;  // opened before the filter, closed after it
    FilterRtns rtns_{};
};

// The file name of the filter library on this platform.
std::string FilterLibraryFileName();

}  // namespace refhost
