/*
 * Str.cpp --
 *
 *    Bounded formatting and copying: a text that does not fit its buffer
 *    stops the program instead of overflowing it.
 */
#include <cstdio>
#include <cstring>
#include "lib/msg/Str.h"
#include "lib/msg/Log.h"

namespace {

const char kStrTag[] = "F(586)";

// Reports the line of the failed check and the address the public function was called from. That
// address is taken in the public function, since here it would only point back into this unit.
[[noreturn]] void
StrOverflow(int line, void *caller)
{
   Panic("%s:%d buf ovflow 0x%x\n", kStrTag, line, (unsigned)(uintptr_t)caller);
}

} // namespace

int
Str_Vsprintf(char *buf, size_t size, const char *fmt, va_list args)
{
   int n = vsnprintf(buf, size, fmt, args);
   // vsnprintf returns the full length without the terminator, so a length equal to size is
   // already too long: 8 characters need a size of 9.
   if (n < 0 || (size_t)n >= size) {
      StrOverflow(__LINE__, __builtin_return_address(0));
   }
   return n;
}

int
Str_Sprintf(char *buf, size_t size, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int n = vsnprintf(buf, size, fmt, args);
   va_end(args);
   if (n < 0 || (size_t)n >= size) {
      StrOverflow(__LINE__, __builtin_return_address(0));
   }
   return n;
}

char *
Str_Strcpy(char *dst, const char *src, size_t size)
{
   size_t len = strlen(src);
   if (len >= size) {
      StrOverflow(__LINE__, __builtin_return_address(0));
   }
   memmove(dst, src, len + 1);
   return dst;
}

char *
Str_Strcat(char *dst, const char *src, size_t size)
{
   size_t dlen = strnlen(dst, size);
   size_t slen = strlen(src);
   // Testing dlen first keeps size - dlen from wrapping. With size 8 and "abcde" in dst, "fg" fits
   // and "fgh" stops the program.
   if (dlen >= size || slen >= size - dlen) {
      StrOverflow(__LINE__, __builtin_return_address(0));
   }
   memmove(dst + dlen, src, slen + 1);
   return dst;
}
