#include "interface/format_table.h"

#include "arcfilter/filter.h"

const FormatRow kFormatTable[kFormatCount] = {
    {ARCFILTER_FILE_ID_7Z, 5, "7z Archive"},
    {ARCFILTER_FILE_ID_7Z_SFX, 5, "7z Archive"},
    {ARCFILTER_FILE_ID_CAB, 5, "Microsoft Cabinet File"},
};
