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

/* The switch of the stack-overrun policy: nonzero raises a structured
 * exception, zero ends the process. */
int32_t Win32VGetUseNewSBOHandler(void);

ARCFILTER_EXTERN_C_END

#endif
