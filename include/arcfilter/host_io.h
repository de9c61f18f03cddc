/*
 * The host stream interface: what the filter passes to the host's stream
 * objects and what it relies on getting back.
 *
 * A host stream object begins with the nine operation pointers of HostIO;
 * the host may keep whatever it likes after them. Every operation but
 * IOClose returns a signed 32-bit status, 0 for success.
 */
#ifndef ARCFILTER_HOST_IO_H
#define ARCFILTER_HOST_IO_H

#include "abi.h"

ARCFILTER_EXTERN_C_BEGIN

typedef struct HostIO HostIO;

typedef int32_t (*IOCloseFn)(HostIO* stream); /* result ignored by the filter */
typedef int32_t (*IOReadFn)(HostIO* stream, void* buffer, uint32_t count, uint32_t* got);
typedef int32_t (*IOWriteFn)(HostIO* stream, const void* buffer, uint32_t count, uint32_t* put);
typedef int32_t (*IOSeekFn)(HostIO* stream, uint16_t mode, int64_t offset);
typedef int32_t (*IOTellFn)(HostIO* stream, uint32_t* position);
typedef int32_t (*IOGetInfoFn)(HostIO* stream, uint32_t id, void* buffer);
/* Opens a stream derived from the one whose table is used. For archive
 * types the slot holds the parent on the call; for range and entry types
 * it holds null and the parent travels in the parameter record. On
 * success the host stores the new stream in the slot. */
typedef int32_t (*IOOpenFn)(HostIO** slot, uint32_t type, void* params, uint32_t mode);
typedef int32_t (*IOSeek64Fn)(HostIO* stream, uint16_t mode, int64_t offset);
typedef int32_t (*IOTell64Fn)(HostIO* stream, uint64_t* position);

struct HostIO {
    IOCloseFn IOClose;
    IOReadFn IORead;
    IOWriteFn IOWrite;
    IOSeekFn IOSeek;
    IOTellFn IOTell;
    IOGetInfoFn IOGetInfo;
    IOOpenFn IOOpen;
    IOSeek64Fn IOSeek64;
    IOTell64Fn IOTell64;
};
ARCFILTER_CHECK_OFFSET(HostIO, IOClose, 0);
ARCFILTER_CHECK_OFFSET(HostIO, IORead, 8);
ARCFILTER_CHECK_OFFSET(HostIO, IOWrite, 16);
ARCFILTER_CHECK_OFFSET(HostIO, IOSeek, 24);
ARCFILTER_CHECK_OFFSET(HostIO, IOTell, 32);
ARCFILTER_CHECK_OFFSET(HostIO, IOGetInfo, 40);
ARCFILTER_CHECK_OFFSET(HostIO, IOOpen, 48);
ARCFILTER_CHECK_OFFSET(HostIO, IOSeek64, 56);
ARCFILTER_CHECK_OFFSET(HostIO, IOTell64, 64);
ARCFILTER_CHECK_SIZE(HostIO, 72);

/* Seek modes. */
enum { HOSTIO_SEEK_SET = 0, HOSTIO_SEEK_CUR = 1, HOSTIO_SEEK_END = 2 };

/* Open types. */
enum {
    HOSTIO_TYPE_RANGE = 8,        /* byte range of a parent stream */
    HOSTIO_TYPE_CAB_ARCHIVE = 41, /* Microsoft Cabinet archive */
    HOSTIO_TYPE_CAB_ENTRY = 42,
    HOSTIO_TYPE_7Z_ARCHIVE = 43, /* 7z archive */
    HOSTIO_TYPE_7Z_ENTRY = 44
};

/* The only open mode the filter passes. */
enum { HOSTIO_OPEN_MODE = 9 };

/* Info ids. */
enum {
    HOSTIO_INFO_ENTRY_SIZE = 11, /* u32 size of an entry stream */
    HOSTIO_INFO_ENTRY_TIME = 13, /* u32 seconds since 1970-01-01 00:00:00 */
    HOSTIO_INFO_HAS_64BIT = 24   /* null buffer; status 0: IOSeek64/IOTell64 usable */
};

/* Statuses the filter tells apart. */
enum {
    HOSTIO_OK = 0,
    HOSTIO_ERR_3 = -3,
    HOSTIO_ERR_4 = -4,
    HOSTIO_NO_ENTRY = -5, /* no entry with that index; also the end of the entries */
    HOSTIO_END_OF_DATA = -9
};

/* Bits a failing open sets in the low byte of its flags field. */
enum {
    HOSTIO_FLAG_01 = 0x01,
    HOSTIO_FLAG_02 = 0x02, /* entry open: try again */
    HOSTIO_FLAG_04 = 0x04,
    HOSTIO_FLAG_08 = 0x08
};

/* Entry open modes. */
enum { HOSTIO_ENTRY_MODE_LIST = 0, HOSTIO_ENTRY_MODE_EXTRACT = 6 };

/* Parameter record of the archive types 41 and 43. */
typedef struct ArchiveOpenParams {
    uint16_t fileId;
    uint8_t reserved[6];
    uint64_t openValue; /* the u64 at offset 16 of the host's OpenInfo */
    uint64_t flags;     /* 0 on the call; a failing host sets bits of the low byte */
} ArchiveOpenParams;
ARCFILTER_CHECK_OFFSET(ArchiveOpenParams, fileId, 0);
ARCFILTER_CHECK_OFFSET(ArchiveOpenParams, openValue, 8);
ARCFILTER_CHECK_OFFSET(ArchiveOpenParams, flags, 16);
ARCFILTER_CHECK_SIZE(ArchiveOpenParams, 24);

/* Parameter record of the entry types 42 and 44. Bytes 14 to 1035 belong
 * to the host. */
typedef struct EntryOpenParams {
    HostIO* archive;
    uint16_t mode;       /* HOSTIO_ENTRY_MODE_* */
    uint16_t entryIndex; /* 0-based */
    uint16_t zero;
    uint8_t hostArea[1022];
    uint16_t flags; /* cleared for extraction; a failing host sets bits of the low byte */
    uint8_t tail[2];
} EntryOpenParams;
ARCFILTER_CHECK_OFFSET(EntryOpenParams, archive, 0);
ARCFILTER_CHECK_OFFSET(EntryOpenParams, mode, 8);
ARCFILTER_CHECK_OFFSET(EntryOpenParams, entryIndex, 10);
ARCFILTER_CHECK_OFFSET(EntryOpenParams, zero, 12);
ARCFILTER_CHECK_OFFSET(EntryOpenParams, hostArea, 14);
ARCFILTER_CHECK_OFFSET(EntryOpenParams, flags, 1036);
ARCFILTER_CHECK_SIZE(EntryOpenParams, 1040);

/* Parameter record of the range type 8. */
typedef struct RangeOpenParams {
    HostIO* parent;
    uint64_t start;
    uint64_t bound; /* start + size of the parent - 1 */
} RangeOpenParams;
ARCFILTER_CHECK_OFFSET(RangeOpenParams, parent, 0);
ARCFILTER_CHECK_OFFSET(RangeOpenParams, start, 8);
ARCFILTER_CHECK_OFFSET(RangeOpenParams, bound, 16);
ARCFILTER_CHECK_SIZE(RangeOpenParams, 24);

/* The host's record passed to VwStreamOpen; only openValue is read. */
typedef struct OpenInfo {
    uint8_t hostArea[16];
    uint64_t openValue;
} OpenInfo;
ARCFILTER_CHECK_OFFSET(OpenInfo, openValue, 16);
ARCFILTER_CHECK_SIZE(OpenInfo, 24);

/* Filled by IOFillDPathNameW; only path is read. On success path is a
 * NUL-terminated UTF-16 string on the process heap that the caller frees. */
typedef struct EntryPathRecord {
    uint64_t hostHead;
    uint16_t* path;
    uint64_t hostTail;
} EntryPathRecord;
ARCFILTER_CHECK_OFFSET(EntryPathRecord, path, 8);
ARCFILTER_CHECK_SIZE(EntryPathRecord, 24);

ARCFILTER_EXTERN_C_END

#endif
