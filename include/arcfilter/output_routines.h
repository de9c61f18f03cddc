/*
 * Host output routines (SO routines). The host installs them in each
 * filter instance by id with VwSetSoRtn. Every call passes the instance's
 * two user values after the id's own arguments. Numbers other than the
 * u16 ones are 32-bit.
 */
#ifndef ARCFILTER_OUTPUT_ROUTINES_H
#define ARCFILTER_OUTPUT_ROUTINES_H

#include "abi.h"

ARCFILTER_EXTERN_C_BEGIN

enum {
    SO_ID_MIN = 1,
    SO_ID_MAX = 141,

    SO_CHAR = 1,     /* one UTF-16 code unit of an entry path */
    SO_CHAR_END = 2, /* u16 13, after the path */
    SO_BREAK = 5,    /* u16 kind, u32 0; answers u16 for kind 5 */
    SO_CELL = 9,     /* pointer to a column value, or null */
    SO_SECTION_BODY = 13,
    SO_SECTION_END = 17,
    SO_SECTION_BEGIN = 18,   /* 5, 0, 0 */
    SO_SECTION_NAME = 19,    /* NUL-terminated 8-bit name */
    SO_REQUEST_MISSING = 20, /* 461 */
    SO_SECTION_ATTR = 90,
    SO_ATTRIBUTES = 99,     /* four values */
    SO_COLUMN = 100,        /* width, column id, 5 */
    SO_COLUMN_FORMAT = 101, /* three format words */
    SO_ROW_BEGIN = 103,
    SO_SECTION_KIND = 105 /* 0x14E40100, 0, 0 */
};

/* Kinds passed to SO_BREAK. */
enum { SO_BREAK_END_OF_ENTRIES = 2, SO_BREAK_ROW = 5 };

typedef uintptr_t SoUser;

typedef void (*SoCharFn)(uint16_t unit, SoUser user1, SoUser user2);
typedef void (*SoCharEndFn)(uint16_t value, SoUser user1, SoUser user2);
typedef uint16_t (*SoBreakFn)(uint16_t kind, uint32_t zero, SoUser user1, SoUser user2);
typedef void (*SoCellFn)(const void* value, SoUser user1, SoUser user2);
typedef void (*SoNoArgFn)(SoUser user1, SoUser user2);                                     /* 13, 17, 103 */
typedef void (*SoThreeFn)(uint32_t a, uint32_t b, uint32_t c, SoUser user1, SoUser user2); /* 18, 100, 101, 105 */
typedef void (*SoNameFn)(const char* name, SoUser user1, SoUser user2);
typedef void (*SoOneFn)(uint32_t value, SoUser user1, SoUser user2);                                  /* 20, 90 */
typedef void (*SoFourFn)(uint32_t a, uint32_t b, uint32_t c, uint32_t d, SoUser user1, SoUser user2); /* 99 */

ARCFILTER_EXTERN_C_END

#endif
