/*
 * Common.h --
 *
 *    Basic types shared by the support library and its users.
 */
#ifndef LIB_MSG_COMMON_H
#define LIB_MSG_COMMON_H

#include <cstddef>
#include <cstdint>

typedef char Bool;   // one byte, 0 or 1

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define PRINTF_LIKE(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

#endif
