// x87 unit: instruction dispatch, operand transfer and the control forms.
// Arithmetic runs on the host unit: the common register and memory forms
// through the short paths (FpuFast), everything else with the whole state
// loaded and saved around it (FpuHost); this file moves operands between the
// guest bus and the host, keeps the instruction and data pointers and
// implements the environment and save forms.
#include "monitor/cpu/Fpu.h"

#include "monitor/cpu/FpuEnv.h"
#include "monitor/cpu/FpuFast.h"
#include "monitor/cpu/FpuHost.h"

namespace {

enum : uint16_t {
   kFswIE = 0x0001,
   kFswExceptions = 0x003F,
   kFswES = 0x0080,
   kFswB = 0x8000,
};
constexpr uint32_t kArithFlags = 0x8D5; // CF PF AF ZF SF OF

// What a memory form does.
enum MemKind : uint8_t {
   kMemUndefined,
   kMemLoad,
   kMemStore,
   kMemLdenv,
   kMemLdcw,
   kMemStenv,
   kMemStcw,
   kMemRstor,
   kMemSave,
   kMemStsw,
};
struct MemForm {
   uint8_t kind;
   uint8_t len;
};

// Indexed by (opcode - D8) * 8 + reg.
constexpr MemForm kMemForms[64] = {
   // D8: arithmetic with m32real
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   // D9: FLD m32, -, FST m32, FSTP m32, FLDENV, FLDCW, FNSTENV, FNSTCW
   {kMemLoad, 4},
   {kMemUndefined, 0},
   {kMemStore, 4},
   {kMemStore, 4},
   {kMemLdenv, 0},
   {kMemLdcw, 2},
   {kMemStenv, 0},
   {kMemStcw, 2},
   // DA: arithmetic with m32int
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   {kMemLoad, 4},
   // DB: FILD m32, -, FIST m32, FISTP m32, -, FLD m80, -, FSTP m80
   {kMemLoad, 4},
   {kMemUndefined, 0},
   {kMemStore, 4},
   {kMemStore, 4},
   {kMemUndefined, 0},
   {kMemLoad, 10},
   {kMemUndefined, 0},
   {kMemStore, 10},
   // DC: arithmetic with m64real
   {kMemLoad, 8},
   {kMemLoad, 8},
   {kMemLoad, 8},
   {kMemLoad, 8},
   {kMemLoad, 8},
   {kMemLoad, 8},
   {kMemLoad, 8},
   {kMemLoad, 8},
   // DD: FLD m64, -, FST m64, FSTP m64, FRSTOR, -, FNSAVE, FNSTSW m16
   {kMemLoad, 8},
   {kMemUndefined, 0},
   {kMemStore, 8},
   {kMemStore, 8},
   {kMemRstor, 0},
   {kMemUndefined, 0},
   {kMemSave, 0},
   {kMemStsw, 2},
   // DE: arithmetic with m16int
   {kMemLoad, 2},
   {kMemLoad, 2},
   {kMemLoad, 2},
   {kMemLoad, 2},
   {kMemLoad, 2},
   {kMemLoad, 2},
   {kMemLoad, 2},
   {kMemLoad, 2},
   // DF: FILD m16, -, FIST m16, FISTP m16, FBLD, FILD m64, FBSTP, FISTP m64
   {kMemLoad, 2},
   {kMemUndefined, 0},
   {kMemStore, 2},
   {kMemStore, 2},
   {kMemLoad, 10},
   {kMemLoad, 8},
   {kMemStore, 10},
   {kMemStore, 8},
};

// Register forms that do not exist: one 64-bit mask per opcode, bit = ModRM - C0.
constexpr uint64_t
RegRange(unsigned lo, unsigned hi)
{
   uint64_t m = 0;
   for (unsigned i = lo; i <= hi; i++)
      m |= uint64_t(1) << (i - 0xC0);
   return m;
}
constexpr uint64_t kRegUndefined[8] = {
   0,                                                                                         // D8
   RegRange(0xD1, 0xD7) | RegRange(0xE2, 0xE3) | RegRange(0xE6, 0xE7) | RegRange(0xEF, 0xEF), // D9
   RegRange(0xE0, 0xE8) | RegRange(0xEA, 0xFF),                                               // DA
   RegRange(0xE5, 0xE7) | RegRange(0xF8, 0xFF),                                               // DB
   0,                                                                                         // DC
   RegRange(0xF0, 0xFF),                                                                      // DD
   RegRange(0xD8, 0xD8) | RegRange(0xDA, 0xDF),                                               // DE
   RegRange(0xE1, 0xE7) | RegRange(0xF8, 0xFF),                                               // DF
};

bool
FpuIsFcomi(uint8_t op, uint8_t modrm)
{
   return (op == 0xDB || op == 0xDF) && modrm >= 0xE8 && modrm <= 0xF7;
}

// A waiting form must not start while an unmasked exception is pending.
bool
FpuPending(const FpuState *s)
{
   return (s->fsw & kFswES) || (s->fsw & ~s->fcw & kFswExceptions);
}

FpuResult
FpuOutcome(const FpuState *s)
{
   return (s->fsw & kFswES) ? FPU_UNMASKED : FPU_OK;
}

// Pointers kept for the last non-control instruction.
void
FpuNotePointers(FpuState *s, const FpuInsn *in)
{
   s->fop = static_cast<uint16_t>(((in->opcode & 7u) << 8) | in->modrm);
   s->fip = in->eip;
   s->fcs = in->cs;
   if ((in->modrm >> 6) != 3) {
      s->fdp = in->ea;
      s->fds = in->ds;
   }
}

// A non-control form run on the host unit.
FpuResult
FpuRunArith(FpuState *s, const FpuInsn *in, const FpuBus *bus, unsigned form, const MemForm *mf)
{
   uint8_t mem[FPUHOST_MEM_SIZE];
   for (auto &b : mem)
      b = 0;
   if (mf && mf->kind == kMemLoad && !bus->read(bus->ctx, 0, mem, mf->len))
      return FPU_FAULT;
   if (mf && mf->kind == kMemStore && !bus->probe_write(bus->ctx, 0, mf->len))
      return FPU_FAULT;

   uint32_t flags = in->eflags;
   if (!mf || !FpuFast_Mem(s, in->opcode, (in->modrm >> 3) & 7u, mem)) {
      uint8_t image[FPUHOST_IMAGE_SIZE];
      FpuEnv_ToHost(s, image);
      flags = FpuHost_Run(image, mem, in->eflags, form);
      FpuEnv_FromHost(image, s);
   }

   if (mf && mf->kind == kMemStore) {
      // An unmasked exception other than precision leaves memory alone.
      bool suppressed = (s->fsw & ~s->fcw & (kFswExceptions & ~0x20u)) != 0;
      if (!suppressed && !bus->write(bus->ctx, 0, mem, mf->len))
         return FPU_FAULT;
   }
   FpuNotePointers(s, in);
   if (!mf && FpuIsFcomi(in->opcode, in->modrm)) {
      in->eflags_out = (in->eflags & ~kArithFlags) | (flags & kArithFlags);
      in->eflags_written = true;
   }
   return FpuOutcome(s);
}

// Runs a control form on the host for its effect on the state (and on mem).
void
FpuRunControl(FpuState *s, uint8_t *mem, unsigned form)
{
   uint8_t image[FPUHOST_IMAGE_SIZE];
   FpuEnv_ToHost(s, image);
   FpuHost_Run(image, mem, 0, form);
   FpuEnv_FromHost(image, s);
}

FpuResult
FpuStore16(const FpuState *s, const FpuBus *bus, uint16_t v)
{
   uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
   if (!bus->probe_write(bus->ctx, 0, 2) || !bus->write(bus->ctx, 0, b, 2))
      return FPU_FAULT;
   return FpuOutcome(s);
}

// FNSTENV and FNSAVE: the hardware stores the words (and registers) and
// then masks all exceptions, or for FNSAVE reinitialises.
FpuResult
FpuStoreEnv(FpuState *s, const FpuInsn *in, const FpuBus *bus, bool save)
{
   uint32_t envlen = FpuEnv_Size(in->op32);
   uint32_t len = envlen + (save ? FPUENV_REGS : 0);
   if (!bus->probe_write(bus->ctx, 0, len))
      return FPU_FAULT;
   FpuEnvFields f;
   f.fop = s->fop;
   f.fip = s->fip;
   f.fcs = s->fcs;
   f.fdp = s->fdp;
   f.fds = s->fds;
   uint8_t host[FPUHOST_MEM_SIZE];
   for (auto &b : host)
      b = 0;
   FpuRunControl(s, host, FpuHost_MemForm(save ? 0xDD : 0xD9, 6));
   FpuEnv_HostWords(host, &f.fcw, &f.fsw, &f.ftw);
   uint8_t out[FPUENV_SIZE32 + FPUENV_REGS];
   FpuEnv_Encode(&f, in->op32, in->protected_mode, out);
   if (save)
      for (unsigned i = 0; i < FPUENV_REGS; i++)
         out[envlen + i] = host[FPUENV_SIZE32 + i];
   if (!bus->write(bus->ctx, 0, out, len))
      return FPU_FAULT;
   if (save)
      s->fop = 0, s->fip = s->fdp = 0, s->fcs = s->fds = 0;
   return FpuOutcome(s);
}

// FLDENV and FRSTOR.
FpuResult
FpuLoadEnv(FpuState *s, const FpuInsn *in, const FpuBus *bus, bool restore)
{
   uint32_t envlen = FpuEnv_Size(in->op32);
   uint32_t len = envlen + (restore ? FPUENV_REGS : 0);
   uint8_t buf[FPUENV_SIZE32 + FPUENV_REGS];
   if (!bus->read(bus->ctx, 0, buf, len))
      return FPU_FAULT;
   FpuEnvFields f;
   FpuEnv_Decode(buf, in->op32, in->protected_mode, &f);
   FpuState &n = *s;
   n.fcw = f.fcw;
   n.fsw = f.fsw;
   n.ftw = f.ftw;
   if (in->op32 || !in->protected_mode)
      n.fop = f.fop;
   n.fip = f.fip;
   n.fcs = f.fcs;
   n.fdp = f.fdp;
   n.fds = f.fds;
   if (restore) {
      unsigned top = (n.fsw >> 11) & 7u;
      for (unsigned i = 0; i < 8; i++)
         for (unsigned j = 0; j < 10; j++)
            n.regs[(top + i) & 7][j] = buf[envlen + 10 * i + j];
   }
   uint8_t image[FPUHOST_IMAGE_SIZE];
   FpuEnv_ToHost(&n, image);
   FpuHost_Normalize(image);
   FpuEnv_FromHost(image, &n);
   return FpuOutcome(s);
}

FpuResult
FpuExecMem(FpuState *s, const FpuInsn *in, const FpuBus *bus)
{
   unsigned reg = (in->modrm >> 3) & 7u;
   const MemForm *mf = &kMemForms[(in->opcode - 0xD8u) * 8u + reg];
   switch (mf->kind) {
   case kMemLoad:
   case kMemStore:
      return FpuRunArith(s, in, bus, FpuHost_MemForm(in->opcode, reg), mf);
   case kMemLdcw: {
      uint8_t mem[FPUHOST_MEM_SIZE] = {};
      if (!bus->read(bus->ctx, 0, mem, 2))
         return FPU_FAULT;
      FpuRunControl(s, mem, FpuHost_MemForm(0xD9, 5));
      return FpuOutcome(s);
   }
   case kMemStcw:
      return FpuStore16(s, bus, s->fcw);
   case kMemStsw:
      return FpuStore16(s, bus, s->fsw);
   case kMemStenv:
      return FpuStoreEnv(s, in, bus, false);
   case kMemSave:
      return FpuStoreEnv(s, in, bus, true);
   case kMemLdenv:
      return FpuLoadEnv(s, in, bus, false);
   case kMemRstor:
      return FpuLoadEnv(s, in, bus, true);
   default:
      return FPU_UNDEFINED;
   }
}

bool
FpuIsUndefined(uint8_t op, uint8_t modrm)
{
   if ((modrm >> 6) != 3)
      return kMemForms[(op - 0xD8u) * 8u + ((modrm >> 3) & 7u)].kind == kMemUndefined;
   return (kRegUndefined[op - 0xD8] >> (modrm - 0xC0)) & 1u;
}

FpuResult
FpuExecReg(FpuState *s, const FpuInsn *in, const FpuBus *bus)
{
   uint8_t op = in->opcode, modrm = in->modrm;
   if (op == 0xDB && modrm >= 0xE0 && modrm <= 0xE4) {
      if (modrm == 0xE2) { // FNCLEX
         s->fsw &= static_cast<uint16_t>(~(kFswExceptions | 0x40u | kFswES | kFswB));
      } else if (modrm == 0xE3) { // FNINIT
         s->fcw = 0x037F;
         s->fsw = 0;
         s->ftw = 0xFFFF;
         s->fop = 0;
         s->fip = s->fdp = 0;
         s->fcs = s->fds = 0;
      } // FNENI, FNDISI, FNSETPM: no effect
      return FpuOutcome(s);
   }
   if (op == 0xDF && modrm == 0xE0) { // FNSTSW AX
      in->ax_out = s->fsw;
      in->ax_written = true;
      return FpuOutcome(s);
   }
   return FpuRunArith(s, in, bus, FpuHost_RegForm(op, modrm), nullptr);
}

} // namespace

void
Fpu_Reset(FpuState *s)
{
   s->fcw = 0x037F;
   s->fsw = 0;
   s->ftw = 0xFFFF;
   s->fop = 0;
   s->fip = s->fdp = 0;
   s->fcs = s->fds = 0;
   for (auto &r : s->regs)
      for (auto &b : r)
         b = 0;
}

FpuResult
Fpu_Execute(FpuState *s, const FpuInsn *in, const FpuBus *bus)
{
   in->eflags_written = false;
   in->ax_written = false;
   if (in->opcode < 0xD8 || in->opcode > 0xDF)
      return FPU_UNDEFINED;
   // Work on a copy so that a fault or an undefined form leaves the state
   // alone. The hardware keeps no tags but "empty": the others follow from
   // the register contents, which the host unit recomputes itself and the
   // state always holds in that form already.
   // An undefined opcode is found at decoding, before any pending error.
   if (FpuIsUndefined(in->opcode, in->modrm))
      return FPU_UNDEFINED;
   if (!Fpu_IsNoWait(in->opcode, in->modrm) && FpuPending(s)) {
      s->fsw |= kFswES | kFswB;
      return FPU_PENDING_ERROR;
   }
   bool mem = (in->modrm >> 6) != 3;
   if (!mem && FpuFast_Reg(s, in->opcode, in->modrm)) {
      FpuNotePointers(s, in);
      return FPU_OK;
   }
   FpuState n = *s;
   bool was_pending = (n.fsw & kFswES) != 0;
   FpuResult rc = mem ? FpuExecMem(&n, in, bus) : FpuExecReg(&n, in, bus);
   if (rc != FPU_OK && rc != FPU_UNMASKED)
      return rc;
   *s = n;
   // Only a newly raised exception is reported; a no-wait form run while one
   // was pending leaves it pending.
   return (rc == FPU_UNMASKED && was_pending) ? FPU_OK : rc;
}

bool
Fpu_ExecuteRegFast(FpuState *s, uint8_t opcode, uint8_t modrm, uint16_t cs, uint32_t eip)
{
   // The short paths cover defined forms only, so the undefined-form check
   // has nothing to add; anything pending goes the whole way.
   if (modrm < 0xC0 || FpuPending(s) || !FpuFast_Reg(s, opcode, modrm))
      return false;
   s->fop = static_cast<uint16_t>(((opcode & 7u) << 8) | modrm);
   s->fip = eip;
   s->fcs = cs;
   return true;
}

bool
Fpu_ErrorPending(const FpuState *s)
{
   return (s->fsw & kFswES) != 0;
}

bool
Fpu_IsNoWait(uint8_t opcode, uint8_t modrm)
{
   if ((modrm >> 6) != 3) {
      unsigned reg = (modrm >> 3) & 7u;
      return (opcode == 0xD9 && (reg == 6 || reg == 7)) ||
             (opcode == 0xDD && (reg == 6 || reg == 7));
   }
   return (opcode == 0xDB && modrm >= 0xE0 && modrm <= 0xE4) || (opcode == 0xDF && modrm == 0xE0);
}
