#include "tests/fpu/FpuRef.h"

#include <sys/mman.h>

#include <cstring>

namespace {

constexpr uint32_t kArith = 0x8D5;

// Generated code: (image rdi, mem rsi, eflags rdx, out rcx) -> void;
// out[0] = host flags, out[1] = rax after the instruction.
const uint8_t kPrologue[] = {
   0x31, 0xC0,                                     // xor eax, eax
   0x9C,                                           // pushfq
   0x48, 0x81, 0x24, 0x24, 0x2A, 0xF7, 0xFF, 0xFF, // and qword [rsp], ~0x8D5
   0x81, 0xE2, 0xD5, 0x08, 0x00, 0x00,             // and edx, 0x8D5
   0x48, 0x09, 0x14, 0x24,                         // or [rsp], rdx
   0x9D,                                           // popfq
   0x0F, 0xAE, 0x0F,                               // fxrstor [rdi]
};
const uint8_t kEpilogue[] = {
   0x48, 0x89, 0x41, 0x08, // mov [rcx+8], rax
   0x9C,                   // pushfq
   0x5A,                   // pop rdx
   0x48, 0x89, 0x11,       // mov [rcx], rdx
   0x0F, 0xAE, 0x07,       // fxsave [rdi]
   0xDB, 0xE3,             // fninit
   0xC3,                   // ret
};

struct CodePage {
   uint8_t *page = nullptr;
   CodePage()
   {
      void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
      if (p != MAP_FAILED)
         page = static_cast<uint8_t *>(p);
   }
   ~CodePage()
   {
      if (page)
         munmap(page, 4096);
   }
};

CodePage &
RefPage()
{
   static CodePage page;
   return page;
}

} // namespace

bool
FpuRef_Available()
{
   return RefPage().page != nullptr;
}

unsigned
FpuRef_TagOf(const uint8_t reg[10])
{
   uint64_t mant;
   std::memcpy(&mant, reg, 8);
   unsigned exp = (reg[8] | (reg[9] << 8)) & 0x7FFF;
   if (exp == 0x7FFF)
      return 2;
   if (exp == 0)
      return mant == 0 ? 1 : 2;
   return (mant >> 63) ? 0 : 2;
}

void
FpuRef_Run(const FpuState *in, const uint8_t *bytes, unsigned nbytes, const uint8_t mem[FPUREF_MEM],
           uint32_t eflags, FpuRefResult *out)
{
   alignas(16) uint8_t image[512] = {};
   std::memcpy(image + 0, &in->fcw, 2);
   std::memcpy(image + 2, &in->fsw, 2);
   for (unsigned r = 0; r < 8; r++)
      if (((in->ftw >> (2 * r)) & 3) != 3)
         image[4] |= uint8_t(1u << r);
   uint32_t mxcsr = 0x1F80;
   std::memcpy(image + 24, &mxcsr, 4);
   unsigned top = (in->fsw >> 11) & 7;
   for (unsigned i = 0; i < 8; i++)
      std::memcpy(image + 32 + 16 * i, in->regs[(top + i) & 7], 10);

   uint8_t *code = RefPage().page;
   unsigned n = 0;
   std::memcpy(code + n, kPrologue, sizeof kPrologue), n += sizeof kPrologue;
   std::memcpy(code + n, bytes, nbytes), n += nbytes;
   std::memcpy(code + n, kEpilogue, sizeof kEpilogue), n += sizeof kEpilogue;
   __builtin___clear_cache(reinterpret_cast<char *>(code), reinterpret_cast<char *>(code + n));

   alignas(16) uint8_t buf[FPUREF_MEM];
   std::memcpy(buf, mem, FPUREF_MEM);
   uint64_t res[2] = {0, 0};
   uint16_t cw;
   asm volatile("fnstcw %0" : "=m"(cw));
   reinterpret_cast<void (*)(uint8_t *, uint8_t *, uint64_t, uint64_t *)>(code)(image, buf, eflags,
                                                                                res);
   asm volatile("fldcw %0" : : "m"(cw));

   FpuState &s = out->state;
   s = FpuState{};
   std::memcpy(&s.fcw, image + 0, 2);
   std::memcpy(&s.fsw, image + 2, 2);
   top = (s.fsw >> 11) & 7;
   for (unsigned i = 0; i < 8; i++)
      std::memcpy(s.regs[(top + i) & 7], image + 32 + 16 * i, 10);
   s.ftw = 0;
   for (unsigned r = 0; r < 8; r++) {
      unsigned tag = (image[4] >> r) & 1 ? FpuRef_TagOf(s.regs[r]) : 3;
      s.ftw |= uint16_t(tag << (2 * r));
   }
   std::memcpy(out->mem, buf, FPUREF_MEM);
   std::memcpy(out->fxsave, image, sizeof image);
   out->eflags = (eflags & ~kArith) | (uint32_t(res[0]) & kArith);
   out->ax = uint16_t(res[1]);
}
