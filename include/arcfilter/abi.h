/* Shared helpers for the arcfilter binary interface headers. */
#ifndef ARCFILTER_ABI_H
#define ARCFILTER_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ARCFILTER_EXTERN_C_BEGIN extern "C" {
#define ARCFILTER_EXTERN_C_END }
#define ARCFILTER_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ARCFILTER_EXTERN_C_BEGIN
#define ARCFILTER_EXTERN_C_END
#define ARCFILTER_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Checks a record's layout byte for byte. */
#define ARCFILTER_CHECK_OFFSET(type, field, offset) \
    ARCFILTER_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")
#define ARCFILTER_CHECK_SIZE(type, size) ARCFILTER_STATIC_ASSERT(sizeof(type) == (size), #type " size")

#endif
