/*
 * The functions of the host's libraries that the filter imports. They are
 * bound when the filter loads: on Windows from hostutil.dll and
 * hostcore.dll, on Linux from libhostutil.so and libhostcore.so or from any
 * definition the host process puts ahead of them.
 */
#ifndef ARCFILTER_HOST_LIBS_H
#define ARCFILTER_HOST_LIBS_H

#include "host_io.h"

ARCFILTER_EXTERN_C_BEGIN

/* The path of an entry stream as a NUL-terminated UTF-16 string allocated
 * from the process heap; 0 on success, and only then is record->path set. */
int32_t IOFillDPathNameW(HostIO* entry, EntryPathRecord* record);

/* How the stand-in utility library shipped with the filter (libhostutil.so,
 * hostutil.dll) answers IOFillDPathNameW: it asks the entry stream with
 * IOGetInfo(entry, ARCFILTER_INFO_ENTRY_PATH_UTF16, &query). A host stream
 * that answers 0 and fills the query gives its entries their paths; any
 * other answer leaves the row without one. */
enum { ARCFILTER_INFO_ENTRY_PATH_UTF16 = 0x41460001 };

/* Filled by the entry stream; the units stay valid while it is open. */
typedef struct EntryPathQuery {
    const uint16_t* units; /* not NUL-terminated; may be null when length is 0 */
    uint32_t length;       /* in code units */
} EntryPathQuery;
ARCFILTER_CHECK_OFFSET(EntryPathQuery, units, 0);
ARCFILTER_CHECK_OFFSET(EntryPathQuery, length, 8);
ARCFILTER_CHECK_SIZE(EntryPathQuery, 16);

/* The switch of the stack-overrun policy: nonzero raises a structured
 * exception, zero ends the process. */
int32_t Win32VGetUseNewSBOHandler(void);

ARCFILTER_EXTERN_C_END

#endif
