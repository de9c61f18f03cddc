// A host that knows only the published prototypes loads the filter at run
// time and reaches it through the routine table alone.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#else
#include <windows.h>
#endif

#include <cstring>

#include "arcfilter/filter.h"

namespace {

using GetRtnsFn = void (*)(FilterRtns*, uint16_t);

void* LoadFilter() {
#ifdef _WIN32
    return reinterpret_cast<void*>(LoadLibraryA("arcfilter.dll"));
#else
    // By its SONAME, as the loader names the library this program links.
    return dlopen(ARCFILTER_FILTER_SONAME, RTLD_NOW | RTLD_LOCAL);
#endif
}

// Gives null for a name the module does not export. The test relies on both outcomes: VwGetRtns
// must be found, DllMain and TimeToDosStamp must not.
void* Find(void* module, const char* name) {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

TEST(DynamicLoad, RoutineTableDrivesAnInstance) {
    void* module = LoadFilter();
    ASSERT_NE(module, nullptr);
    auto getRtns = reinterpret_cast<GetRtnsFn>(Find(module, "VwGetRtns"));
    ASSERT_NE(getRtns, nullptr);
    EXPECT_EQ(Find(module, "DllMain"), nullptr) << "the entry point is not exported";
    EXPECT_EQ(Find(module, "TimeToDosStamp"), nullptr) << "internal routines are not exported";

    FilterRtns table{};
    getRtns(&table, 30);
    // The cast alone supplies the signature, so the compiler cannot notice if a routine's
    // parameters change; keep these types in step with the filter.
    auto getInfo = reinterpret_cast<uint16_t (*)(void*, uint16_t)>(table.slot[FILTER_SLOT_GET_INFO]);
    uint16_t ids[3] = {};
    ASSERT_EQ(getInfo(ids, 7), 1);
    EXPECT_EQ(ids[0], 1826);
    EXPECT_EQ(ids[1], 1827);
    EXPECT_EQ(ids[2], 1820);

    auto alloc = reinterpret_cast<FilterProc* (*)()>(table.slot[FILTER_SLOT_ALLOC_PROC]);
    auto setData = reinterpret_cast<void (*)(const void*, FilterProc*)>(table.slot[FILTER_SLOT_SET_DATA]);
    auto getData = reinterpret_cast<void (*)(void*, FilterProc*)>(table.slot[FILTER_SLOT_GET_DATA]);
    auto freeProc = reinterpret_cast<void (*)(FilterProc*)>(table.slot[FILTER_SLOT_FREE_PROC]);
    FilterProc* proc = alloc();
    ASSERT_NE(proc, nullptr);
    const uint8_t in[2] = {0x34, 0x12};
    // Zeroed and unlike the input, so a getData that copied nothing would fail the comparison.
    uint8_t out[2] = {};
    setData(in, proc);
    getData(out, proc);
    EXPECT_EQ(std::memcmp(in, out, 2), 0);
    freeProc(proc);
    EXPECT_NE(table.slot[FILTER_SLOT_DO_SPECIAL], nullptr);
    // The table and the export must lead to the same address, not merely to routines that behave
    // alike.
    EXPECT_EQ(table.slot[FILTER_SLOT_DO_SPECIAL], Find(module, "VwDoSpecial"));
}

}  // namespace
