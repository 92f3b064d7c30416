/*
 * Str.h --
 *
 *    Bounded formatting and copying into fixed buffers.  The size is the
 *    whole destination buffer in bytes; a text that does not fit stops the
 *    program through Panic instead of overflowing.
 */
#ifndef LIB_MSG_STR_H
#define LIB_MSG_STR_H

#include <cstdarg>
#include "lib/msg/Common.h"

int Str_Sprintf(char *buf, size_t size, const char *fmt, ...) PRINTF_LIKE(3, 4);
int Str_Vsprintf(char *buf, size_t size, const char *fmt, va_list args) PRINTF_LIKE(3, 0);
char *Str_Strcpy(char *dst, const char *src, size_t size);
char *Str_Strcat(char *dst, const char *src, size_t size);

#endif
