// The routine table, the information queries, the instance and the output
// routine table, through the exported routines.
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

#include "filter_fixture.h"

using namespace th;

namespace {

// A distinct non-null address for each slot, never called. It separates a slot left alone from one
// that was written with null, and shows if slots were mixed up.
FilterRoutine Marker(int i) { return reinterpret_cast<FilterRoutine>(static_cast<uintptr_t>(0xA000 + i)); }

// The routine's address in the filter. On Windows a routine's address taken
// in this program is its import thunk, so the DLL's export is asked instead.
#ifdef _WIN32
#define R(fn) reinterpret_cast<FilterRoutine>(GetProcAddress(GetModuleHandleA("arcfilter.dll"), #fn))
#else
#define R(fn) reinterpret_cast<FilterRoutine>(&fn)
#endif

// What VwGetRtns puts in each slot when it writes it.
FilterRoutine Expected(int slot) {
    // Slots 15, 16 and those from 19 up fall to the default: when they are written at all, they
    // are written with null.
    switch (slot) {
        case 0: return R(VwStreamOpen);
        case 1: return R(VwStreamSection);
        case 2: return R(VwStreamRead);
        case 3: return R(VwStreamTell);
        case 4: return R(VwStreamSeek);
        case 5: return R(VwGetInfo);
        case 6: return R(VwGetData);
        case 7: return R(VwSetData);
        case 8: return R(VwLocalUp);
        case 9: return R(VwLocalDown);
        case 10: return R(VwAllocProc);
        case 11: return R(VwFreeProc);
        case 12: return R(VwSetUser);
        case 13: return R(VwSetSoRtn);
        case 14: return R(VwStreamClose);
        case 17: return R(VwStreamReadRecord);
        case 18: return R(VwDoSpecial);
        default: return nullptr;
    }
}

struct VersionCase {
    uint16_t version;
    int writtenUpTo18;  // slots 0..17 written (1) or not (0)
    bool slot18;
    bool slots19to22;
    bool slots23to33;
};

TEST(RoutineTable, FillsSlotsByVersion) {
    // The versions sit on both sides of each threshold: 0 and 1, 18 and 19, 22 and 23, 29 and 30.
    // Slots are released in groups, so version 29 still leaves all of 23 to 33 untouched although
    // it is above some of their numbers.
    const VersionCase cases[] = {
        {0, 0, false, false, false}, {1, 1, false, false, false}, {18, 1, false, false, false},
        {19, 1, true, false, false}, {22, 1, true, false, false}, {23, 1, true, true, false},
        {29, 1, true, true, false},  {30, 1, true, true, true},   {65535, 1, true, true, true},
    };
    for (const auto& c : cases) {
        FilterRtns table;
        for (int i = 0; i < FILTER_SLOT_COUNT; ++i) table.slot[i] = Marker(i);
        VwGetRtns(&table, c.version);
        for (int i = 0; i < FILTER_SLOT_COUNT; ++i) {
            bool written = false;
            if (i <= 17) written = c.writtenUpTo18 != 0;
            if (i == 18) written = c.slot18;
            if (i >= 19 && i <= 22) written = c.slots19to22;
            if (i >= 23 && i <= 33) written = c.slots23to33;
            // Slots from 34 up are cleared whatever the version, even for version 0, which writes
            // nothing else.
            if (i >= 34) written = true;
            EXPECT_EQ(table.slot[i], written ? Expected(i) : Marker(i)) << "version " << c.version << " slot " << i;
        }
    }
}

TEST(RoutineTable, IdleRoutinesReturnZero) {
    EXPECT_EQ(VwStreamTell(), 0);
    EXPECT_EQ(VwStreamSeek(), 0);
    using Seek3 = uint16_t (*)(void*, uintptr_t, FilterProc*);
    // Through void (*)(), which casts to any function type without a warning.
    EXPECT_EQ(reinterpret_cast<Seek3>(reinterpret_cast<void (*)()>(&VwStreamSeek))(nullptr, 0xFFFFFFFFu, nullptr), 0);
    // These three only have to return; nothing about their effect is checked.
    VwStreamReadRecord();
    VwGetSectionDataFunc();
    VwSetSectionDataFunc();
}

struct InfoCase {
    uint16_t id;
    std::vector<uint8_t> bytes;  // empty: checked separately
};

// Answers are compared as raw bytes, low byte first: id 4 gives 0x0190, which is 400, and id 5
// gives 0x01B8, which is 440. Ids 8 and 9 return text that changes with the build and have their
// own test.
TEST(InfoQueries, WriteExactlyTheirAnswer) {
    const InfoCase cases[] = {
        {1, {2, 0}},
        {2, {64, 0}},
        {3, {4, 0}},
        {4, {0x90, 0x01}},
        {5, {0xB8, 0x01}},
        {6, {3, 0}},
        {7, {0x22, 0x07, 0x23, 0x07, 0x1C, 0x07}},  // 1826, 1827, 1820
        {10, {0, 0}},
        {11, {0, 0}},
        {12, {0x78, 0x56, 0x34, 0x12}},
        {13, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        uint8_t buffer[64];
        // No answer contains 0xEE, so the byte right after the answer shows an overrun. For id 7
        // that is buffer[6], behind three 16-bit values.
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(VwGetInfo(buffer, c.id), 1) << c.id;
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.bytes.size()), c.bytes) << "id " << c.id;
        EXPECT_EQ(buffer[c.bytes.size()], 0xEE) << "id " << c.id << " wrote past its answer";
    }
}

// The format is that of __DATE__ and __TIME__: 11 and 8 characters plus a terminator. Index 12 of
// the date and index 9 of the time are therefore the first bytes that must keep the fill. As the
// fill is not zero, the terminator has to come from the query.
TEST(InfoQueries, BuildStampHasTheCompilerFormat) {
    char date[32];
    char time[32];
    std::memset(date, 0x7F, sizeof date);
    std::memset(time, 0x7F, sizeof time);
    ASSERT_EQ(VwGetInfo(date, 8), 1);
    ASSERT_EQ(VwGetInfo(time, 9), 1);
    EXPECT_EQ(std::strlen(date), 11u);
    EXPECT_EQ(date[12], 0x7F);
    EXPECT_EQ(std::strlen(time), 8u);
    EXPECT_EQ(time[9], 0x7F);
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    bool monthOk = false;
    for (const char* m : months) monthOk |= std::strncmp(date, m, 3) == 0;
    EXPECT_TRUE(monthOk) << date;
    EXPECT_EQ(date[3], ' ');
    EXPECT_TRUE(date[4] == ' ' || (date[4] >= '1' && date[4] <= '3')) << date;  // a one-digit day keeps its pad
    EXPECT_TRUE(date[5] >= '0' && date[5] <= '9') << date;
    EXPECT_EQ(time[2], ':');
    EXPECT_EQ(time[5], ':');
}

TEST(InfoQueries, OtherIdsWriteNothing) {
    // 0 and 14 are the neighbours of the answered range 1 to 13; the other two lie far outside it.
    for (uint16_t id : {uint16_t{0}, uint16_t{14}, uint16_t{100}, uint16_t{65535}}) {
        uint8_t buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(VwGetInfo(buffer, id), 0) << id;
        for (uint8_t b : buffer) EXPECT_EQ(b, 0xEE) << id;
    }
}

TEST(Instance, SavedPositionRoundTripsEveryValue) {
    FilterProc* proc = VwAllocProc();
    ASSERT_NE(proc, nullptr);
    // Filled with a nonzero pattern, so that the zeros can only come from VwGetData: a fresh
    // instance starts at entry 0.
    uint8_t fresh[2] = {0xAA, 0xAA};
    VwGetData(fresh, proc);
    EXPECT_EQ(fresh[0], 0);
    EXPECT_EQ(fresh[1], 0);
    // The counter is wider than the value it tests. A 16-bit one would wrap from 0xFFFF to 0 and
    // the loop would never end.
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        const uint8_t in[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        uint8_t out[3] = {0, 0, 0x5A};
        VwSetData(in, proc);
        VwGetData(out, proc);
        ASSERT_EQ(out[0], in[0]) << v;
        ASSERT_EQ(out[1], in[1]) << v;
        ASSERT_EQ(out[2], 0x5A) << "wrote more than 2 bytes";
    }
    VwFreeProc(proc);
}

TEST(Instance, HeapHoldsOneBlockPerInstance) {
    if (!CountingHeap::Supported()) GTEST_SKIP() << "the process heap is not interposable here";
    CountingHeap::Reset();
    FilterProc* a = VwAllocProc();
    FilterProc* b = VwAllocProc();
    EXPECT_EQ(CountingHeap::Counts().live, 2);
    VwFreeProc(a);
    VwFreeProc(b);
    const HeapCounts counts = CountingHeap::Counts();
    EXPECT_EQ(counts.allocations, 2);
    EXPECT_EQ(counts.frees, 2);
    EXPECT_EQ(counts.live, 0);
    EXPECT_EQ(counts.badFrees, 0);
}

TEST(Instance, AllocationFailureGivesNull) {
    if (!CountingHeap::Supported()) GTEST_SKIP() << "the process heap is not interposable here";
    CountingHeap::Reset();
    // Zero allocations may succeed from here on, so the instance's own block is the one refused.
    CountingHeap::FailAfter(0);
    EXPECT_EQ(VwAllocProc(), nullptr);
    EXPECT_EQ(CountingHeap::Counts().live, 0);
}

// The first value leads the output routines to the recorder and the second is handed back with
// each call. The recorder's expected value must change before the section call, or each call would
// count as a mismatch. The 19 calls are what one section sends with every routine installed; the
// tests below use the same number.
TEST(Instance, SecondSetUserReplacesBothValues) {
    FilterInstance f;
    VwSetUser(reinterpret_cast<uintptr_t>(&f.out), 0x77, f.proc);
    f.out.user2 = 0x77;
    VwStreamSection(nullptr, f.proc);
    EXPECT_EQ(f.out.userMismatches, 0);
    EXPECT_EQ(f.out.calls.size(), 19u);
}

// Because VwLocalUp resets the whole table, output routines have to be installed after it; any set
// before are lost.
TEST(SoTable, LocalUpStoresItsValueAndResetsEveryRoutine) {
    FilterInstance f;
    EXPECT_EQ(f.localValue, 0x1234u);
    uintptr_t again = 0;
    VwLocalUp(0xBEEF, &again, f.proc);
    EXPECT_EQ(again, 0xBEEFu);
    VwStreamSection(nullptr, f.proc);  // every routine is SODummy now
    EXPECT_TRUE(f.out.calls.empty());
}

TEST(SoTable, LocalDownOnlyStoresItsValue) {
    FilterInstance f;
    uintptr_t dest = 0;
    VwLocalDown(0xD0D0, &dest);
    EXPECT_EQ(dest, 0xD0D0u);
    VwStreamSection(nullptr, f.proc);
    EXPECT_EQ(f.out.calls.size(), 19u);  // installed routines untouched
}

namespace {
// Other records nothing but this count, so calls that reach it are missing from the recorder's
// list.
int g_other;
void Other(uint64_t, uintptr_t, uintptr_t) { ++g_other; }
}  // namespace

TEST(SoTable, SetSoRtnIgnoresIdsOutOfRangeAndReplacesInRange) {
    FilterInstance f;
    // The neighbours of the valid range 1 to 141, and two negative ids that would index far
    // outside the table if taken as unsigned or left unchecked.
    for (int16_t id : {int16_t{0}, int16_t{142}, int16_t{-1}, int16_t{-32768}}) {
        VwSetSoRtn(id, reinterpret_cast<void*>(&Other), f.proc);
    }
    VwStreamSection(nullptr, f.proc);
    EXPECT_EQ(g_other, 0);
    EXPECT_EQ(f.out.calls.size(), 19u);

    g_other = 0;
    f.out.Clear();
    // A section calls id 90 once, so exactly one of the 19 calls moves from the recorder to Other.
    VwSetSoRtn(90, reinterpret_cast<void*>(&Other), f.proc);
    VwStreamSection(nullptr, f.proc);
    EXPECT_EQ(g_other, 1);
    EXPECT_EQ(f.out.calls.size(), 18u);  // only id 90 changed

    f.out.Clear();
    // The section still calls through this slot, so it must hold a callable routine and not the
    // null itself. The call then reaches neither Other nor the recorder, and both counts stay as
    // they were.
    VwSetSoRtn(90, nullptr, f.proc);  // null restores the placeholder
    VwStreamSection(nullptr, f.proc);
    EXPECT_EQ(g_other, 1);
    EXPECT_EQ(f.out.calls.size(), 18u);
}

// A zero answer to SO_BREAK means go on. With the placeholder in that slot, a listing therefore
// runs through all three entries instead of stopping after the first row.
TEST(SoTable, PlaceholderAnswersZeroSoTheListingGoesOn) {
    EXPECT_EQ(SODummy(), 0u);
    FilterInstance f;
    f.host.entries = {Entry(u"a"), Entry(u"b"), Entry(u"c")};
    f.OpenArchive();
    VwSetSoRtn(SO_BREAK, nullptr, f.proc);
    f.Read();
    EXPECT_EQ(f.out.rows.size(), 3u);
    uint8_t position[2];
    VwGetData(position, f.proc);
    EXPECT_EQ(position[0], 3);
}

}  // namespace
