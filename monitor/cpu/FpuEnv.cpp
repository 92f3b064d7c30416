// x87 state layouts: environment, save area, host image, FXSAVE image.
#include "monitor/cpu/FpuEnv.h"

namespace {

// Keeps only the low 16 bits of `v`; the 16-bit layouts rely on this when they pass a full 32-bit
// pointer.
void
EnvPut16(uint8_t *p, uint32_t v)
{
   p[0] = static_cast<uint8_t>(v);
   p[1] = static_cast<uint8_t>(v >> 8);
}
void
EnvPut32(uint8_t *p, uint32_t v)
{
   EnvPut16(p, v);
   EnvPut16(p + 2, v >> 16);
}
uint16_t
EnvGet16(const uint8_t *p)
{
   return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t
EnvGet32(const uint8_t *p)
{
   return EnvGet16(p) | (static_cast<uint32_t>(EnvGet16(p + 2)) << 16);
}

void
EnvCopy(uint8_t *dst, const uint8_t *src, unsigned n)
{
   for (unsigned i = 0; i < n; i++)
      dst[i] = src[i];
}

// TOP is bits 11-13 of the status word: 0x3000 gives 6.
unsigned
EnvTop(uint16_t fsw)
{
   return (fsw >> 11) & 7u;
}

// Fixed-size moves the compiler turns into plain loads and stores (this host
// is little-endian, as the layouts are).
void
EnvStore32(uint8_t *p, uint32_t v)
{
   __builtin_memcpy(p, &v, 4);
}
uint16_t
EnvLoad16(const uint8_t *p)
{
   uint16_t v;
   __builtin_memcpy(&v, p, 2);
   return v;
}
// Ten bytes as 8 + 2. Going through memcpy also allows any alignment, which registers 10 bytes
// apart need.
void
EnvCopyReg(uint8_t *dst, const uint8_t *src)
{
   uint64_t lo;
   uint16_t hi;
   __builtin_memcpy(&lo, src, 8);
   __builtin_memcpy(&hi, src + 8, 2);
   __builtin_memcpy(dst, &lo, 8);
   __builtin_memcpy(dst + 8, &hi, 2);
}

} // namespace

// Writes 28 bytes to `out` with `op32` and 14 without, so the buffer must hold FpuEnv_Size(op32).
void
FpuEnv_Encode(const FpuEnvFields *f, bool op32, bool protected_mode, uint8_t *out)
{
   // The opcode shares a word with pointer or selector bits below, so anything above its 11 bits
   // must go.
   uint32_t fop = f->fop & 0x7FFu;
   if (op32) {
      // Reserved upper halves read as ones, as the hardware stores them.
      EnvPut32(out + 0, 0xFFFF0000u | f->fcw);
      EnvPut32(out + 4, 0xFFFF0000u | f->fsw);
      EnvPut32(out + 8, 0xFFFF0000u | f->ftw);
      if (protected_mode) {
         EnvPut32(out + 12, f->fip);
         EnvPut32(out + 16, (fop << 16) | f->fcs);
         EnvPut32(out + 20, f->fdp);
         EnvPut32(out + 24, 0xFFFF0000u | f->fds);
      } else {
         // Selector and offset merge into one linear address, split over two dwords. For 1234:5678
         // it is 0x179B8: 0x79B8 goes into the dword at 12, and the remaining 1 lands in bit 12 of
         // the dword at 16, above the opcode.
         uint32_t ip = f->fip + (static_cast<uint32_t>(f->fcs) << 4);
         uint32_t dp = f->fdp + (static_cast<uint32_t>(f->fds) << 4);
         EnvPut32(out + 12, 0xFFFF0000u | (ip & 0xFFFFu));
         EnvPut32(out + 16, ((ip >> 16) << 12) | fop);
         EnvPut32(out + 20, 0xFFFF0000u | (dp & 0xFFFFu));
         EnvPut32(out + 24, (dp >> 16) << 12);
      }
      return;
   }
   EnvPut16(out + 0, f->fcw);
   EnvPut16(out + 2, f->fsw);
   EnvPut16(out + 4, f->ftw);
   if (protected_mode) {
      // This layout has 16 bits for each offset and no place for the opcode, so the upper offset
      // halves and FOP are lost.
      EnvPut16(out + 6, f->fip);
      EnvPut16(out + 8, f->fcs);
      EnvPut16(out + 10, f->fdp);
      EnvPut16(out + 12, f->fds);
   } else {
      uint32_t ip = f->fip + (static_cast<uint32_t>(f->fcs) << 4);
      uint32_t dp = f->fdp + (static_cast<uint32_t>(f->fds) << 4);
      EnvPut16(out + 6, ip);
      // Only bits 16-19 of the linear address fit here, so it wraps at 1 MB: FFFF:FFFF is 0x10FFEF
      // and is stored as 0x0FFEF.
      EnvPut16(out + 8, (((ip >> 16) & 0xFu) << 12) | fop);
      EnvPut16(out + 10, dp);
      EnvPut16(out + 12, ((dp >> 16) & 0xFu) << 12);
   }
}

// Every branch sets all eight fields, so `f` may come in uninitialised; what a layout does not
// hold becomes 0.
void
FpuEnv_Decode(const uint8_t *in, bool op32, bool protected_mode, FpuEnvFields *f)
{
   if (op32) {
      f->fcw = EnvGet16(in + 0);
      f->fsw = EnvGet16(in + 4);
      f->ftw = EnvGet16(in + 8);
      if (protected_mode) {
         f->fip = EnvGet32(in + 12);
         f->fcs = EnvGet16(in + 16);
         f->fop = EnvGet16(in + 18) & 0x7FFu;
         f->fdp = EnvGet32(in + 20);
         f->fds = EnvGet16(in + 24);
      } else {
         // Bits 12-27 of these dwords are bits 16-31 of the pointers. Since the selectors become
         // 0, encoding the result again in this layout gives the same pointers.
         uint32_t w4 = EnvGet32(in + 16), w6 = EnvGet32(in + 24);
         f->fip = EnvGet16(in + 12) | (((w4 >> 12) & 0xFFFFu) << 16);
         f->fop = w4 & 0x7FFu;
         f->fdp = EnvGet16(in + 20) | (((w6 >> 12) & 0xFFFFu) << 16);
         f->fcs = f->fds = 0;
      }
      return;
   }
   f->fcw = EnvGet16(in + 0);
   f->fsw = EnvGet16(in + 2);
   f->ftw = EnvGet16(in + 4);
   if (protected_mode) {
      f->fip = EnvGet16(in + 6);
      f->fcs = EnvGet16(in + 8);
      f->fdp = EnvGet16(in + 10);
      f->fds = EnvGet16(in + 12);
      f->fop = 0;
   } else {
      uint16_t w4 = EnvGet16(in + 8), w6 = EnvGet16(in + 12);
      f->fip = EnvGet16(in + 6) | (static_cast<uint32_t>(w4 >> 12) << 16);
      f->fop = w4 & 0x7FFu;
      f->fdp = EnvGet16(in + 10) | (static_cast<uint32_t>(w6 >> 12) << 16);
      f->fcs = f->fds = 0;
   }
}

// The host image is moved with whole-word copies: these run for every
// instruction the host unit executes.
void
FpuEnv_ToHost(const FpuState *s, uint8_t image[FPUHOST_IMAGE_SIZE])
{
   // The pointer fields are the protected 32-bit encoding of zero pointers.
   EnvStore32(image + 0, 0xFFFF0000u | s->fcw);
   EnvStore32(image + 4, 0xFFFF0000u | s->fsw);
   EnvStore32(image + 8, 0xFFFF0000u | s->ftw);
   EnvStore32(image + 12, 0);
   EnvStore32(image + 16, 0);
   EnvStore32(image + 20, 0);
   EnvStore32(image + 24, 0xFFFF0000u);
   // The image holds ST(0) first, while `regs` is in physical order: with TOP = 6, slot 0 is R6,
   // slot 2 is R0 and slot 7 is R5. The tag word goes by physical register and is not rotated.
   unsigned top = EnvTop(s->fsw);
   for (unsigned i = 0; i < 8; i++)
      EnvCopyReg(image + FPUENV_SIZE32 + 10 * i, s->regs[(top + i) & 7]);
}

void
FpuEnv_FromHost(const uint8_t image[FPUHOST_IMAGE_SIZE], FpuState *s)
{
   s->fcw = EnvLoad16(image + 0);
   s->fsw = EnvLoad16(image + 4);
   s->ftw = EnvLoad16(image + 8);
   // TOP must come from the status word just loaded, since an instruction run on the image may
   // have pushed or popped.
   unsigned top = EnvTop(s->fsw);
   for (unsigned i = 0; i < 8; i++)
      EnvCopyReg(s->regs[(top + i) & 7], image + FPUENV_SIZE32 + 10 * i);
}

void
FpuEnv_HostWords(const uint8_t *env, uint16_t *fcw, uint16_t *fsw, uint16_t *ftw)
{
   *fcw = EnvGet16(env + 0);
   *fsw = EnvGet16(env + 4);
   *ftw = EnvGet16(env + 8);
}

void
Fpu_FxSave(const FpuState *s, uint8_t image[512])
{
   // Clearing everything first leaves the reserved fields, the six spare bytes of each register
   // slot and the XMM area zero.
   for (unsigned i = 0; i < 512; i++)
      image[i] = 0;
   EnvPut16(image + 0, s->fcw);
   EnvPut16(image + 2, s->fsw);
   // One bit per physical register, set when it is not empty: a tag word of 0x0FFF (R6 and R7 in
   // use) gives 0xC0.
   uint8_t abridged = 0;
   for (unsigned r = 0; r < 8; r++)
      if (((s->ftw >> (2 * r)) & 3u) != 3u)
         abridged |= static_cast<uint8_t>(1u << r);
   image[4] = abridged;
   EnvPut16(image + 6, s->fop & 0x7FFu);
   EnvPut32(image + 8, s->fip);
   EnvPut16(image + 12, s->fcs);
   EnvPut32(image + 16, s->fdp);
   EnvPut16(image + 20, s->fds);
   EnvPut32(image + 24, 0x1F80u); // MXCSR at its default; no SIMD state here
   unsigned top = EnvTop(s->fsw);
   for (unsigned i = 0; i < 8; i++)
      EnvCopy(image + 32 + 16 * i, s->regs[(top + i) & 7], 10);
}

bool
Fpu_FxRestore(FpuState *s, const uint8_t image[512])
{
   // Refuses bit 6 and bits 16-31, before anything is changed.
   if (EnvGet32(image + 24) & ~0xFFBFu)
      return false;
   FpuState n = *s;
   n.fcw = EnvGet16(image + 0);
   n.fsw = EnvGet16(image + 2);
   // The image only tells empty from in use, so registers in use get tag 0 for now: 0xC0 gives
   // 0x0FFF.
   n.ftw = 0;
   for (unsigned r = 0; r < 8; r++)
      if (!(image[4] & (1u << r)))
         n.ftw |= static_cast<uint16_t>(3u << (2 * r));
   n.fop = EnvGet16(image + 6) & 0x7FFu;
   n.fip = EnvGet32(image + 8);
   n.fcs = EnvGet16(image + 12);
   n.fdp = EnvGet32(image + 16);
   n.fds = EnvGet16(image + 20);
   unsigned top = EnvTop(n.fsw);
   for (unsigned i = 0; i < 8; i++)
      EnvCopy(n.regs[(top + i) & 7], image + 32 + 16 * i, 10);
   // The tags of the non-empty registers follow from their contents.
   uint8_t host[FPUHOST_IMAGE_SIZE];
   // The trip through the host image replaces only control, status, tags and registers, so the
   // pointers and opcode loaded above survive in `n`.
   FpuEnv_ToHost(&n, host);
   FpuHost_Normalize(host);
   FpuEnv_FromHost(host, &n);
   *s = n;
   return true;
}
