// Operand values and random machine states for the x87 tests: the special
// encodings (zeros, denormals, pseudo-denormals, infinities, quiet and
// signalling NaNs, the indefinite, unsupported encodings) and boundaries of
// the integer and packed-decimal formats.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/cpu/Fpu.h"
#include "tests/fpu/FpuRef.h"

struct FpuRng {
   uint64_t s;
   explicit FpuRng(uint64_t seed) : s(seed ? seed : 0x9E3779B97F4A7C15ull) {}
   uint64_t
   Next()
   {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      return s;
   }
   unsigned
   Below(unsigned n)
   {
      return unsigned(Next() % n);
   }
   bool
   Chance(unsigned percent)
   {
      return Below(100) < percent;
   }
};

struct FpuExt {
   uint16_t se;   // sign and exponent
   uint64_t mant; // significand with explicit integer bit
};

inline const FpuExt kFpuExtValues[] = {
   {0x0000, 0},                     // +0
   {0x8000, 0},                     // -0
   {0x3FFF, 0x8000000000000000ull}, // 1
   {0xBFFF, 0x8000000000000000ull}, // -1
   {0x4000, 0x8000000000000000ull}, // 2
   {0x4000, 0xC000000000000000ull}, // 3
   {0x3FFE, 0x8000000000000000ull}, // 0.5
   {0x3FFF, 0xC000000000000000ull}, // 1.5
   {0x4000, 0xA000000000000000ull}, // 2.5
   {0xC000, 0xA000000000000000ull}, // -2.5
   {0x3FFD, 0xAAAAAAAAAAAAAAABull}, // 1/3
   {0x4000, 0xC90FDAA22168C235ull}, // pi
   {0x3FFE, 0xC90FDAA22168C235ull}, // pi/4
   {0x403E, 0xFFFFFFFFFFFFFFFFull}, // 2^64 - 1
   {0x403D, 0xFFFFFFFFFFFFFFFFull}, // 2^63 - 0.5
   {0x403E, 0x8000000000000000ull}, // 2^63
   {0xC03E, 0x8000000000000000ull}, // -2^63
   {0x401D, 0xFFFFFFFF00000000ull}, // 2^31 - 0.5
   {0x401E, 0x8000000000000000ull}, // 2^31
   {0x400D, 0xFFFF000000000000ull}, // 32767.5
   {0xC00E, 0x8000000000000000ull}, // -32768
   {0x4037, 0xDE0B6B3A763FFFFFull}, // just under 10^18
   {0x4038, 0xDE0B6B3A76400000ull}, // 10^18 (too large for packed decimal)
   {0x7FFE, 0xFFFFFFFFFFFFFFFFull}, // largest finite
   {0x43FF, 0xFFFFFFFFFFFFF800ull}, // largest double
   {0x43FF, 0xFFFFFFFFFFFFFC00ull}, // rounds above the largest double
   {0x407E, 0xFFFFFF8000000000ull}, // largest single
   {0x3C01, 0x8000000000000000ull}, // smallest normal double
   {0x3BCD, 0x8000000000000000ull}, // smallest denormal double
   {0x3F81, 0x8000000000000000ull}, // smallest normal single
   {0x3F6A, 0xC000000000000000ull}, // below the single denormal range
   {0x0001, 0x8000000000000000ull}, // smallest normal
   {0x0000, 0x0000000000000001ull}, // smallest denormal
   {0x8000, 0x7FFFFFFFFFFFFFFFull}, // largest negative denormal
   {0x0000, 0x8000000000000000ull}, // pseudo-denormal
   {0x7FFF, 0x8000000000000000ull}, // +infinity
   {0xFFFF, 0x8000000000000000ull}, // -infinity
   {0x7FFF, 0xC000000000000000ull}, // quiet NaN
   {0xFFFF, 0xC000000000000001ull}, // negative quiet NaN with payload
   {0x7FFF, 0x8000000000000001ull}, // signalling NaN
   {0xFFFF, 0xA000000000000000ull}, // negative signalling NaN
   {0xFFFF, 0xC000000000000000ull}, // the indefinite
   {0x3FFF, 0x4000000000000000ull}, // unnormal
   {0x7FFF, 0x0000000000000000ull}, // pseudo-infinity
   {0x7FFF, 0x4000000000000000ull}, // pseudo-NaN
   {0x0000, 0x4000000000000000ull}, // denormal
   {0x4019, 0x9896800000000000ull}, // 10^7
   {0x3FFF, 0x8000000000000001ull}, // 1 + ulp
   {0x3FFE, 0xFFFFFFFFFFFFFFFFull}, // 1 - ulp/2
   {0x4040, 0xB17217F7D1CF79ACull}, // big argument for the remainders
   {0x403F, 0xC90FDAA22168C235ull}, // huge multiple of pi (out of range for FSIN)
   {0x3FBF, 0x8000000000000000ull}, // 2^-64
};
constexpr unsigned kFpuExtCount = sizeof kFpuExtValues / sizeof kFpuExtValues[0];

inline void
FpuPutExt(uint8_t *p, FpuExt v)
{
   std::memcpy(p, &v.mant, 8);
   p[8] = uint8_t(v.se);
   p[9] = uint8_t(v.se >> 8);
}

inline FpuExt
FpuRandomExt(FpuRng &r)
{
   if (r.Chance(70))
      return kFpuExtValues[r.Below(kFpuExtCount)];
   FpuExt v;
   v.mant = r.Next() | 0x8000000000000000ull;
   unsigned e = r.Chance(50) ? 0x3FFF - 70 + r.Below(140) : r.Below(0x8000);
   v.se = uint16_t(e | (r.Chance(50) ? 0x8000 : 0));
   if (r.Chance(10))
      v.mant &= ~0x8000000000000000ull;
   return v;
}

// Random control word: every rounding and precision control, usually all
// exceptions masked.
inline uint16_t
FpuRandomFcw(FpuRng &r)
{
   uint16_t masks = r.Chance(65) ? 0x3F : uint16_t(r.Below(64));
   uint16_t cw = uint16_t(0x0040 | masks | (r.Below(4) << 10) | (r.Below(4) << 8));
   if (r.Chance(10))
      cw |= 0x1000;
   return cw;
}

// Random state. Without `pending`, only masked exception flags are set, so
// that a waiting instruction may run. The tags of the registers in use follow
// from their contents, the only form the unit ever holds: every way in (reset,
// FLDENV, FRSTOR, FXRSTOR) brings them there.
inline FpuState
FpuRandomState(FpuRng &r, bool pending = false)
{
   FpuState s{};
   s.fcw = FpuRandomFcw(r);
   uint16_t flags = uint16_t(r.Below(128)) & (r.Chance(50) ? 0x7F : 0);
   if (!pending)
      flags &= uint16_t(s.fcw | 0x40);
   if (flags & ~s.fcw & 0x3F)
      flags |= 0x8080;
   uint16_t cc = uint16_t(r.Below(16));
   s.fsw = uint16_t(flags | ((cc & 7) << 8) | ((cc & 8) << 11) | (r.Below(8) << 11));
   unsigned empty = r.Chance(20) ? 0 : r.Below(60);
   for (unsigned i = 0; i < 8; i++) {
      bool is_empty = r.Below(100) < empty;
      FpuPutExt(s.regs[i], FpuRandomExt(r));
      s.ftw |= uint16_t((is_empty ? 3u : FpuRef_TagOf(s.regs[i])) << (2 * i));
   }
   s.fop = uint16_t(r.Below(0x800));
   s.fip = uint32_t(r.Next());
   s.fdp = uint32_t(r.Next());
   s.fcs = uint16_t(r.Next());
   s.fds = uint16_t(r.Next());
   return s;
}

// Memory operand formats.
enum FpuFormat { kFmtR32, kFmtR64, kFmtR80, kFmtI16, kFmtI32, kFmtI64, kFmtBcd, kFmtCw };

inline void
FpuRandomOperand(FpuRng &r, FpuFormat f, uint8_t *p)
{
   static const uint32_t r32[] = {0,          0x80000000, 0x3F800000, 0xBF800000,
                                  0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000,
                                  0x7FA00000, 0x7F800001, 0x00000001, 0x807FFFFF,
                                  0x00800000, 0x7F7FFFFF, 0x40490FDB, 0x3EAAAAAB};
   static const uint64_t r64[] = {0,
                                  0x8000000000000000ull,
                                  0x3FF0000000000000ull,
                                  0x7FF0000000000000ull,
                                  0xFFF0000000000000ull,
                                  0x7FF8000000000000ull,
                                  0x7FF4000000000000ull,
                                  0x0000000000000001ull,
                                  0x000FFFFFFFFFFFFFull,
                                  0x0010000000000000ull,
                                  0x7FEFFFFFFFFFFFFFull,
                                  0x400921FB54442D18ull,
                                  0xC00921FB54442D18ull};
   static const uint64_t ints[] = {0,
                                   1,
                                   uint64_t(-1),
                                   0x7FFF,
                                   0x8000,
                                   0x7FFFFFFF,
                                   0x80000000ull,
                                   0x7FFFFFFFFFFFFFFFull,
                                   0x8000000000000000ull,
                                   10,
                                   uint64_t(-10)};
   static const uint8_t bcd[][10] = {{0},
                                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
                                     {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0},
                                     {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x80},
                                     {0x21, 0x43, 0x65, 0, 0, 0, 0, 0, 0, 0},
                                     {0xFA, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F},
                                     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                     {0x01, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x80}};
   uint64_t v = r.Next();
   switch (f) {
   case kFmtR32: {
      uint32_t x = r.Chance(60) ? r32[r.Below(sizeof r32 / 4)] : uint32_t(v);
      std::memcpy(p, &x, 4);
      break;
   }
   case kFmtR64: {
      uint64_t x = r.Chance(60) ? r64[r.Below(sizeof r64 / 8)] : v;
      std::memcpy(p, &x, 8);
      break;
   }
   case kFmtR80:
      FpuPutExt(p, FpuRandomExt(r));
      break;
   case kFmtI16:
   case kFmtI32:
   case kFmtI64: {
      uint64_t x = r.Chance(50) ? ints[r.Below(sizeof ints / 8)] : v >> r.Below(64);
      std::memcpy(p, &x, 8);
      break;
   }
   case kFmtBcd:
      if (r.Chance(60)) {
         std::memcpy(p, bcd[r.Below(sizeof bcd / 10)], 10);
      } else {
         for (unsigned i = 0; i < 9; i++)
            p[i] = uint8_t(r.Below(10) | (r.Below(10) << 4));
         p[9] = r.Chance(50) ? 0x80 : 0;
      }
      break;
   case kFmtCw: {
      uint16_t cw = r.Chance(20) ? uint16_t(v) : FpuRandomFcw(r);
      std::memcpy(p, &cw, 2);
      break;
   }
   }
}

inline std::string
FpuHex(const void *p, unsigned n)
{
   static const char d[] = "0123456789abcdef";
   std::string s;
   for (unsigned i = 0; i < n; i++) {
      uint8_t b = static_cast<const uint8_t *>(p)[i];
      s += d[b >> 4];
      s += d[b & 15];
   }
   return s;
}

inline std::string
FpuDescribe(const FpuState &s)
{
   char head[96];
   std::snprintf(head, sizeof head, "fcw=%04x fsw=%04x ftw=%04x regs:", s.fcw, s.fsw, s.ftw);
   std::string out = head;
   for (unsigned i = 0; i < 8; i++)
      out += " " + FpuHex(s.regs[i], 10);
   return out;
}

// Number of random cases per form; FPU_REF_CASES raises it for a large run.
inline unsigned
FpuCasesPerForm(unsigned dflt)
{
   const char *e = std::getenv("FPU_REF_CASES");
   return e && std::atoi(e) > 0 ? unsigned(std::atoi(e)) : dflt;
}
