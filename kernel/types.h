/*
 * Fixed-width types and the error numbers of the router's kernel.
 *
 * The engine is written against a 32-bit little-endian MIPS kernel; the
 * widths here are the target's, so a field that is 32-bit there is 32-bit
 * here too. Error numbers are the MIPS values (ETIMEDOUT is 145, not 110).
 */
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef u16 __be16;
typedef u32 __be32;
typedef unsigned int gfp_t;
typedef unsigned short umode_t;

#define GFP_KERNEL 0x10u
#define GFP_ATOMIC 0x20u
#define __GFP_ZERO 0x8000u

/*
 * Error numbers as the MIPS kernel defines them. The small ones agree with
 * the host's <errno.h>; these two do not, and ERESTARTSYS never reaches
 * user space there.
 */
#undef ETIMEDOUT
#undef ECANCELED
#define ETIMEDOUT 145
#define ECANCELED 158
#define ERESTARTSYS 512

#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) ((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)
static inline void *ERR_PTR(long error)
{
        return (void *)error;
}
static inline long PTR_ERR(const void *ptr)
{
        return (long)ptr;
}
static inline bool IS_ERR(const void *ptr)
{
        return IS_ERR_VALUE((unsigned long)ptr);
}
static inline bool IS_ERR_OR_NULL(const void *ptr)
{
        return !ptr || IS_ERR(ptr);
}

/* Host C library's text for a kernel error number (console output). */
const char *kernel_strerror(int err);

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/* Byte order: the target is little-endian, as is the build machine. */
static inline u32 ntohl(u32 x)
{
        return __builtin_bswap32(x);
}
static inline u32 htonl(u32 x)
{
        return __builtin_bswap32(x);
}
static inline u16 ntohs(u16 x)
{
        return __builtin_bswap16(x);
}
static inline u16 htons(u16 x)
{
        return __builtin_bswap16(x);
}
