/*
 * Common.h --
 *
 *    Basic definitions shared by the support library and its users.
 *    Truth values are plain bool; TRUE and FALSE stay for the callers
 *    that pass them.
 */
#ifndef LIB_MSG_COMMON_H
#define LIB_MSG_COMMON_H

#include <cstddef>
#include <cstdint>

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define PRINTF_LIKE(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

#endif
