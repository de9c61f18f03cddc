// VwStreamSection: the fixed declaration of the one section and its columns.
#include "filter_fixture.h"

using namespace th;

namespace {

// Builds the expected calls in order. Six opening calls, four columns of three calls and one final
// call make nineteen. Only the section attribute varies, as it depends on whether an archive was
// opened.
std::vector<SoCall> Declaration(uint64_t sectionAttr) {
    const SoCall columnEnd{99, {79, 2, 0, 0}, ""};
    return {
        {18, {5, 0, 0}, ""},
        {105, {0x14E40100, 0, 0}, ""},
        {19, {}, "Archive Section"},
        {90, {sectionAttr}, ""},
        {99, {84, 0x254BD0, 0, 0}, ""},
        {13, {}, ""},
        {100, {40, 0x10113, 5}, ""},
        {101, {0, 0x04000000, 0x0001000C}, ""},
        columnEnd,
        {100, {10, 0x10114, 5}, ""},
        {101, {0, 0x10000008, 0x00020001}, ""},
        columnEnd,
        {100, {20, 0x10115, 5}, ""},
        {101, {0x00094688, 0x142B4100, 0x00010001}, ""},
        columnEnd,
        {100, {0, 0x13, 5}, ""},
        {101, {0, 0, 0x00010013}, ""},
        columnEnd,
        {17, {}, ""},
    };
}

// Opening either ID sets the attribute to 0x14B00000. Comparing whole vectors also fixes the order
// and number of calls.
TEST(Section, DeclaresTheSameNineteenCallsForEveryFileId) {
    for (uint16_t fileId : {uint16_t{1820}, uint16_t{1826}}) {
        FilterInstance f;
        f.OpenArchive(fileId);
        EXPECT_EQ(VwStreamSection(nullptr, f.proc), 0);
        EXPECT_EQ(f.out.calls, Declaration(0x14B00000)) << fileId;
        EXPECT_EQ(f.out.userMismatches, 0);
        EXPECT_TRUE(f.host.log.empty()) << "the declaration reads nothing from the archive";
    }
}

// Before any open the attribute is still zero, and the rest of the declaration is unchanged.
TEST(Section, OnAFreshInstanceCarriesAttributeZero) {
    FilterInstance f;
    EXPECT_EQ(VwStreamSection(nullptr, f.proc), 0);
    EXPECT_EQ(f.out.calls, Declaration(0));
    // Emptying the recorder lets the second declaration be compared on its own.
    f.out.Clear();
    EXPECT_EQ(VwStreamSection(nullptr, f.proc), 0);  // a second call repeats it
    EXPECT_EQ(f.out.calls, Declaration(0));
}

// Sets up the proc by hand instead of through FilterInstance, so no output routines are present.
// The section call must cope with that, and the test has to free the proc itself.
TEST(Section, WithoutInstalledRoutinesStillReturnsZero) {
    FilterProc* proc = VwAllocProc();
    uintptr_t local = 0;
    VwLocalUp(0, &local, proc);
    EXPECT_EQ(VwStreamSection(nullptr, proc), 0);
    VwFreeProc(proc);
}

}  // namespace
