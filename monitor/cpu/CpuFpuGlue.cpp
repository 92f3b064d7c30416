// The processor's side of the x87 unit: availability checks, pending-error delivery, the
// memory-operand bus, WAIT and FXSAVE/FXRSTOR.
#include "monitor/cpu/CpuOps.h"

namespace {

// Runs one operand access with its own fault landing pad, so that a fault turns into a
// false answer for the x87 unit; the fault stays recorded in the record and the core
// raises it once Fpu_Execute has returned.
template <typename F>
bool
Guarded(Cpu *c, F &&f)
{
   jmp_buf saved;
   memcpy(&saved, &c->jb, sizeof saved);
   if (setjmp(c->jb)) {
      memcpy(&c->jb, &saved, sizeof saved);
      return false;
   }
   f();
   memcpy(&c->jb, &saved, sizeof saved);
   return true;
}

uint32_t
OperandAddr(const Cpu *c, uint32_t off)
{
   const CpuInsn *i = c->cur;
   uint32_t ea = CpuEa(c, i) + off;
   return i->asz == 2 ? (ea & 0xFFFF) : ea;
}

// Operand bytes move in pieces of up to four bytes that stay within one page and do not
// wrap the offset (16 or 32 bits), so each piece faults where its first byte would, and
// the whole operand behaves as it does byte by byte.
uint32_t
Piece(const Cpu *c, uint32_t addr, uint32_t left)
{
   uint32_t lin = c->seg[c->cur->seg].base + addr;
   uint64_t wrap = c->cur->asz == 2 ? 0x10000u : 0x100000000ull;
   uint32_t n = left >= 4 ? 4 : left >= 2 ? 2 : 1;
   while (n > 1 && ((lin & 0xFFF) + n > 0x1000 || (uint64_t)addr + n > wrap))
      n >>= 1;
   return n;
}

bool
BusRead(void *ctx, uint32_t off, void *buf, uint32_t len)
{
   Cpu *c = static_cast<Cpu *>(ctx);
   uint8_t *b = static_cast<uint8_t *>(buf);
   return Guarded(c, [&] {
      for (uint32_t n = 0; n < len;) {
         uint32_t addr = OperandAddr(c, off + n);
         uint32_t k = Piece(c, addr, len - n);
         uint32_t v = CpuRead(c, c->cur->seg, addr, (int)k);
         memcpy(b + n, &v, k);
         n += k;
      }
   });
}

bool
BusWrite(void *ctx, uint32_t off, const void *buf, uint32_t len)
{
   Cpu *c = static_cast<Cpu *>(ctx);
   const uint8_t *b = static_cast<const uint8_t *>(buf);
   return Guarded(c, [&] {
      for (uint32_t n = 0; n < len;) {
         uint32_t addr = OperandAddr(c, off + n);
         uint32_t k = Piece(c, addr, len - n);
         uint32_t v = 0;
         memcpy(&v, b + n, k);
         CpuWrite(c, c->cur->seg, addr, (int)k, v);
         n += k;
      }
   });
}

bool
BusProbe(void *ctx, uint32_t off, uint32_t len)
{
   Cpu *c = static_cast<Cpu *>(ctx);
   return Guarded(c, [&] {
      for (uint32_t n = 0; n < len; n += 4096)
         CpuProbeWrite(c, c->cur->seg, OperandAddr(c, off + n), 1);
      if (len)
         CpuProbeWrite(c, c->cur->seg, OperandAddr(c, off + len - 1), 1);
   });
}

[[noreturn]] void
Reraise(Cpu *c)
{
   longjmp(c->jb, 1);
}

// A pending unmasked x87 error: #MF with CR0.NE, otherwise the external error line.
void
PendingError(Cpu *c)
{
   if (c->cr[0] & 0x20)
      CpuFaultNoErr(c, CPU_MF);
   if (c->io.ferr)
      c->io.ferr(c->io.ctx);
}

} // namespace

void
OpFpu(Cpu *c, const CpuInsn *i)
{
   if (c->cr[0] & 0xC)
      CpuFaultNoErr(c, CPU_NM);
   if (i->mod == 3 && Fpu_ExecuteRegFast(&c->fpu, i->op, i->modrm, c->seg[CPU_CS].sel, c->insn_eip))
      return;
   uint8_t opcode = i->op;
   if (!Fpu_IsNoWait(opcode, i->modrm) && Fpu_ErrorPending(&c->fpu) && (c->cr[0] & 0x20))
      CpuFaultNoErr(c, CPU_MF);
   FpuInsn f;
   memset(&f, 0, sizeof f);
   f.opcode = opcode;
   f.modrm = i->modrm;
   f.has_mem = i->mod != 3;
   f.op32 = i->osz == 4;
   f.protected_mode = CpuPM(c);
   f.cs = c->seg[CPU_CS].sel;
   f.eip = c->insn_eip;
   f.ds = c->seg[i->seg].sel;
   f.ea = f.has_mem ? CpuEa(c, i) : 0;
   // Only FCMOVcc (DA/DB C0-DF) reads EFLAGS and only FCOMI and its kin (DB/DF E8-F7)
   // merge into them; building EFLAGS for every other form would be wasted work.
   if (!f.has_mem && (opcode == 0xDA || opcode == 0xDB || opcode == 0xDF))
      f.eflags = CpuGetFlags(c);
   FpuBus bus{c, BusRead, BusWrite, BusProbe};
   c->cur = i;
   FpuResult r = Fpu_Execute(&c->fpu, &f, &bus);
   if (r == FPU_FAULT)
      Reraise(c);
   if (r == FPU_UNDEFINED)
      CpuUD(c);
   if (f.eflags_written)
      CpuSetArith(c, f.eflags_out);
   if (f.ax_written)
      CpuSetRegSz(c, CPU_EAX, 2, f.ax_out);
   if (r == FPU_UNMASKED && !(c->cr[0] & 0x20) && c->io.ferr)
      c->io.ferr(c->io.ctx);
}

void
OpWait(Cpu *c, const CpuInsn *)
{
   if ((c->cr[0] & 0xA) == 0xA)
      CpuFaultNoErr(c, CPU_NM);
   if (Fpu_ErrorPending(&c->fpu))
      PendingError(c);
}

void
OpFxsave(Cpu *c, const CpuInsn *i)
{
   if (c->cr[0] & 4)
      CpuUD(c);
   if (c->cr[0] & 8)
      CpuFaultNoErr(c, CPU_NM);
   uint32_t ea = CpuEa(c, i);
   if ((c->seg[i->seg].base + ea) & 15)
      CpuGP0(c);
   uint8_t img[512];
   Fpu_FxSave(&c->fpu, img);
   for (uint32_t n = 0; n < 512; n += 256)
      CpuProbeWrite(c, i->seg, ea + n, 256);
   for (uint32_t n = 0; n < 512; n += 4) {
      uint32_t v;
      memcpy(&v, img + n, 4);
      CpuWrite(c, i->seg, ea + n, 4, v);
   }
}

void
OpFxrstor(Cpu *c, const CpuInsn *i)
{
   if (c->cr[0] & 4)
      CpuUD(c);
   if (c->cr[0] & 8)
      CpuFaultNoErr(c, CPU_NM);
   uint32_t ea = CpuEa(c, i);
   if ((c->seg[i->seg].base + ea) & 15)
      CpuGP0(c);
   uint8_t img[512];
   for (uint32_t n = 0; n < 512; n += 4) {
      uint32_t v = CpuRead(c, i->seg, ea + n, 4);
      memcpy(img + n, &v, 4);
   }
   if (!Fpu_FxRestore(&c->fpu, img))
      CpuGP0(c);
}
