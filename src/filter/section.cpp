// VwStreamSection: declares the one section and its four columns.
#include "filter/filter_proc.h"
#include "filter/so_calls.h"

namespace {

constexpr char kSectionName[] = "Archive Section";
constexpr uint32_t kFirstDosJulianDay = 0x254BD0u;  // 1980-01-01

struct ColumnDecl {
    uint32_t width;
    uint32_t id;
    uint32_t format[3];
};

constexpr ColumnDecl kColumns[] = {
    {40, 0x10113u, {0, 0x04000000u, 0x0001000Cu}},            // path
    {10, 0x10114u, {0, 0x10000008u, 0x00020001u}},            // size
    {20, 0x10115u, {0x00094688u, 0x142B4100u, 0x00010001u}},  // DOS date-time stamp
    {0, 0x13u, {0, 0, 0x00010013u}},                          // entry reference
};

}  // namespace

extern "C" uint16_t VwStreamSection(void*, FilterProc* proc) {
    CallSo<SoCallThree>(proc, SO_SECTION_BEGIN, 5u, 0u, 0u);
    CallSo<SoCallThree>(proc, SO_SECTION_KIND, 0x14E40100u, 0u, 0u);
    CallSo<SoCallName>(proc, SO_SECTION_NAME, kSectionName);
    CallSo<SoCallOne>(proc, SO_SECTION_ATTR, proc->sectionAttr);
    CallSo<SoCallFour>(proc, SO_ATTRIBUTES, 84u, kFirstDosJulianDay, 0u, 0u);
    CallSo<SoCallNoArg>(proc, SO_SECTION_BODY);
    for (const ColumnDecl& column : kColumns) {
        CallSo<SoCallThree>(proc, SO_COLUMN, column.width, column.id, 5u);
        CallSo<SoCallThree>(proc, SO_COLUMN_FORMAT, column.format[0], column.format[1], column.format[2]);
        CallSo<SoCallFour>(proc, SO_ATTRIBUTES, 79u, 2u, 0u, 0u);
    }
    CallSo<SoCallNoArg>(proc, SO_SECTION_END);
    return 0;
}
