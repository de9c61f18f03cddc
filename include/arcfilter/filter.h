/*
 * arcfilter: the routines a document-filtering host calls, the routine
 * table it fetches, and the records it passes in.
 *
 * Every routine that works on an instance takes it as its last argument.
 * No routine checks the pointers it is given.
 */
#ifndef ARCFILTER_FILTER_H
#define ARCFILTER_FILTER_H

#include "abi.h"
#include "host_io.h"
#include "output_routines.h"

ARCFILTER_EXTERN_C_BEGIN

/* File IDs the filter declares. */
enum { ARCFILTER_FILE_ID_CAB = 1820, ARCFILTER_FILE_ID_7Z = 1826, ARCFILTER_FILE_ID_7Z_SFX = 1827 };

/* The per-instance record; its layout is the filter's own. */
typedef struct FilterProc FilterProc;

/* The host's routine table: 36 slots that VwGetRtns fills by version. */
typedef void (*FilterRoutine)(void);
typedef struct FilterRtns {
    FilterRoutine slot[36];
} FilterRtns;
ARCFILTER_CHECK_SIZE(FilterRtns, 36 * sizeof(void*));

enum {
    FILTER_SLOT_STREAM_OPEN = 0,
    FILTER_SLOT_STREAM_SECTION = 1,
    FILTER_SLOT_STREAM_READ = 2,
    FILTER_SLOT_STREAM_TELL = 3,
    FILTER_SLOT_STREAM_SEEK = 4,
    FILTER_SLOT_GET_INFO = 5,
    FILTER_SLOT_GET_DATA = 6,
    FILTER_SLOT_SET_DATA = 7,
    FILTER_SLOT_LOCAL_UP = 8,
    FILTER_SLOT_LOCAL_DOWN = 9,
    FILTER_SLOT_ALLOC_PROC = 10,
    FILTER_SLOT_FREE_PROC = 11,
    FILTER_SLOT_SET_USER = 12,
    FILTER_SLOT_SET_SO_RTN = 13,
    FILTER_SLOT_STREAM_CLOSE = 14,
    FILTER_SLOT_STREAM_READ_RECORD = 17,
    FILTER_SLOT_DO_SPECIAL = 18, /* version 19 and up */
    FILTER_SLOT_COUNT = 36
};

/* The fourth column of each row. */
typedef struct EntryRef {
    uint32_t length; /* 16 */
    uint32_t zero1;
    uint32_t number; /* entry index + 1 */
    uint32_t zero2;
} EntryRef;
ARCFILTER_CHECK_OFFSET(EntryRef, length, 0);
ARCFILTER_CHECK_OFFSET(EntryRef, number, 8);
ARCFILTER_CHECK_SIZE(EntryRef, 16);

/* The host's extraction request. Bytes other than these four fields are the
 * host's and are neither read nor written. */
typedef struct ExtractRequest {
    HostIO* dest; /* only its IOWrite is called */
    uint8_t hostArea1[12];
    uint32_t kind;  /* EXTRACT_BY_NUMBER selects by number; anything else by index */
    uint32_t index; /* 0-based; overwritten with number - 1 for EXTRACT_BY_NUMBER */
    uint8_t hostArea2[12];
    uint32_t number; /* 1-based */
    uint8_t hostArea3[4];
} ExtractRequest;
ARCFILTER_CHECK_OFFSET(ExtractRequest, dest, 0);
ARCFILTER_CHECK_OFFSET(ExtractRequest, kind, 20);
ARCFILTER_CHECK_OFFSET(ExtractRequest, index, 24);
ARCFILTER_CHECK_OFFSET(ExtractRequest, number, 40);
ARCFILTER_CHECK_SIZE(ExtractRequest, 48);

enum { EXTRACT_BY_NUMBER = 1 };

/* Size of the copy buffer of VwDoSpecial. */
enum { ARCFILTER_COPY_CHUNK = 32768 };

/* Result codes (u16). */
enum {
    ARCFILTER_OK = 0,
    ARCFILTER_E_FAILED = 9,      /* open or copy failed */
    ARCFILTER_E_FLAG_01 = 11,    /* host open failed with flag 0x01 */
    ARCFILTER_E_STATUS_3 = 13,   /* entry open failed with -3 */
    ARCFILTER_E_FLAG_08 = 14,    /* archive open failed with flag 0x08 */
    ARCFILTER_E_NO_REQUEST = 15, /* request missing, or entry open failed with -4 */
    ARCFILTER_E_OPEN_OTHER = 18, /* entry open failed with another status */
    ARCFILTER_E_NO_ENTRY = 37,   /* number 0, or entry open failed with -5 */
    ARCFILTER_E_FLAG_04_08 = 270 /* entry open failed with flag 0x04 or 0x08 */
};

/* Routine table and module. */
void VwGetRtns(FilterRtns* table, uint16_t version);
uint16_t VwStreamTell(void);
uint16_t VwStreamSeek(void);
void VwStreamReadRecord(void);
void VwGetSectionDataFunc(void);
void VwSetSectionDataFunc(void);

/* Information queries: returns 1 and writes the answer for ids 1 to 13,
 * else 0 and writes nothing. */
uint16_t VwGetInfo(void* buffer, uint16_t id);

/* Instance. */
FilterProc* VwAllocProc(void);
void VwFreeProc(FilterProc* proc);
void VwGetData(void* data, FilterProc* proc);       /* 2 bytes: the listing position */
void VwSetData(const void* data, FilterProc* proc); /* 2 bytes */
void VwSetUser(SoUser user1, SoUser user2, FilterProc* proc);

/* Output routines. */
void VwLocalUp(uintptr_t value, uintptr_t* destination, FilterProc* proc);
void VwLocalDown(uintptr_t value, uintptr_t* destination);
void VwSetSoRtn(int16_t id, void* routine, FilterProc* proc);
/* The placeholder in every SO slot the host has not filled. It reads no
 * argument and leaves 0 in the return register, so a listing whose
 * routine 5 is not installed goes on. */
uint32_t SODummy(void);

/* Archive. */
uint16_t VwStreamOpen(HostIO* stream, uint16_t fileId, void* unused, OpenInfo* info, FilterProc* proc);
void VwStreamClose(void* unused, FilterProc* proc);
uint16_t VwStreamSection(void* unused, FilterProc* proc);
uint16_t VwStreamRead(void* unused, FilterProc* proc);
uint16_t VwDoSpecial(void* unused1, ExtractRequest* request, void* unused3, void* unused4, uint16_t* result,
                     void* unused6, FilterProc* proc);

ARCFILTER_EXTERN_C_END

#endif
