// One filter instance wired to a scripted host and scripted output
// routines, as a host sets it up: allocate, reset the output table, install
// the routines and user values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arcfilter/filter.h"
#include "counting_heap.h"
#include "scripted_host.h"

namespace th {

using Lines = std::vector<std::string>;

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct FilterInstance {
    ScriptedHost host;
    ScriptedOutput out;
    FilterProc* proc = nullptr;
    Stream* file = nullptr;
    uintptr_t localValue = 0;

    FilterInstance() {
        proc = VwAllocProc();
        VwLocalUp(0x1234, &localValue, proc);
        out.Install(proc);
        file = host.NewFile("host");
    }
    ~FilterInstance() {
        VwStreamClose(nullptr, proc);
        VwFreeProc(proc);
    }
    FilterInstance(const FilterInstance&) = delete;
    FilterInstance& operator=(const FilterInstance&) = delete;

    uint16_t Open(uint16_t fileId, uint64_t openValue = 0) {
        OpenInfo info{};
        info.openValue = openValue;
        return VwStreamOpen(file, fileId, nullptr, &info, proc);
    }
    // Opens a 7z archive and forgets the calls made so far.
    void OpenArchive(uint16_t fileId = ARCFILTER_FILE_ID_7Z) {
        ASSERT_EQ(Open(fileId), 0);
        host.ClearLog();
        out.Clear();
    }
    void Read() { EXPECT_EQ(VwStreamRead(nullptr, proc), 0); }
    uint16_t Extract(ExtractRequest* request, uint16_t* result) {
        return VwDoSpecial(nullptr, request, nullptr, nullptr, result, nullptr, proc);
    }
    Stream* Archive() const { return host.Find("archive"); }
};

inline ScriptedEntry Entry(std::u16string path, std::optional<uint32_t> size = 0, std::optional<uint32_t> time = 0,
                           std::vector<uint8_t> data = {}) {
    ScriptedEntry e;
    e.path = std::move(path);
    e.size = size;
    e.time = time;
    e.data = std::move(data);
    return e;
}

}  // namespace th
