// The guest processor's x87 floating-point unit.
//
// The processor core decodes prefixes and ModRM/SIB, computes the effective
// address, fills an FpuInsn and an FpuBus and calls Fpu_Execute for the
// opcodes D8..DF (after its CR0.EM/TS checks for #NM and, for the waiting
// forms, the pending-error check through Fpu_ErrorPending). WAIT/FWAIT only
// asks Fpu_ErrorPending. FXSAVE/FXRSTOR (0F AE /0 /1) use Fpu_FxSave and
// Fpu_FxRestore. The core's processor record holds one FpuState.
#pragma once

#include <cstdint>

// Architectural x87 state, a plain record without pointers.
struct FpuState {
   // Control, status (TOP in bits 11-13) and the full tag word (2 bits per physical
   // register). The unit keeps the tags of the registers in use as their contents give
   // them (valid, zero, special), as the hardware reports them; a state set from
   // outside is brought to that form (FpuFast_NormalizeTags) where it comes in.
   uint16_t fcw, fsw, ftw;
   uint16_t fop;      // last non-control opcode (11 bits: low 3 bits of the first byte, then ModRM)
   uint32_t fip, fdp; // last instruction / data pointer offsets
   uint16_t fcs, fds; // their selectors
   uint8_t regs
      [8]
      [10]; // physical registers R0..R7, 80-bit little-endian (64-bit significand, then sign+exponent)
};
static_assert(sizeof(FpuState) == 100, "FpuState layout");

// Memory operand access, provided by the processor core.
struct FpuBus {
   void *ctx;
   // Read/write `len` bytes at offset `off` of the memory operand's effective
   // address (off = 0 for the start). They return false when the access
   // faulted (the core has already raised the fault); the unit then abandons
   // the instruction without changing its state. Stores check writability of
   // the whole operand first with probe_write.
   bool (*read)(void *ctx, uint32_t off, void *buf, uint32_t len);
   bool (*write)(void *ctx, uint32_t off, const void *buf, uint32_t len);
   bool (*probe_write)(void *ctx, uint32_t off, uint32_t len);
};

struct FpuInsn {
   uint8_t opcode; // 0xD8..0xDF
   uint8_t modrm;
   bool has_mem;        // modrm.mod != 3
   bool op32;           // operand size 32 (FSTENV/FSAVE/FLDENV/FRSTOR layouts)
   bool protected_mode; // PE set and not virtual-8086 (environment layout kind)
   uint16_t cs;
   uint32_t eip; // for FIP/FCS
   uint16_t ds;
   uint32_t ea;     // memory operand selector and offset for FDP/FDS
   uint32_t eflags; // guest EFLAGS on entry (FCMOVcc conditions, FCOMI family)

   // Outputs, written by Fpu_Execute (hence mutable: the record is passed const).
   mutable uint32_t
      eflags_out; // FCOMI/FCOMIP/FUCOMI/FUCOMIP: EFLAGS with ZF, PF, CF set and OF, SF, AF cleared
   mutable bool eflags_written; // true when eflags_out must replace the guest EFLAGS
   mutable uint16_t ax_out;     // FSTSW AX (DF E0): the new AX
   mutable bool ax_written;     // true when ax_out must replace the guest AX
};

enum FpuResult {
   FPU_OK = 0,
   FPU_FAULT = 1,    // memory fault, already raised by the bus; state unchanged
   FPU_UNMASKED = 2, // this instruction raised an unmasked exception, now pending (ES set): IRQ13
                     // (CR0.NE=0) or #MF at the next waiting instruction; the outputs are valid
   FPU_UNDEFINED =
      3, // the encoding does not exist on this processor: the core raises #UD; state unchanged
   FPU_PENDING_ERROR = 4, // a waiting form found an unmasked exception pending and did not run:
                          // #MF before the instruction (CR0.NE=1), or wait for IRQ13 (CR0.NE=0)
};

void Fpu_Reset(FpuState *s); // FNINIT state (and the power-on state)
// Runs one instruction. The undefined-encoding check comes first (#UD has
// priority over #MF), then, for the waiting forms, the pending-error check;
// a core that checks Fpu_ErrorPending itself first gets the same result for
// every defined form. The memory form is taken from modrm (mod != 3).
FpuResult Fpu_Execute(FpuState *s, const FpuInsn *in, const FpuBus *bus);
// The commonest register forms (opcode D8..DF, ModRM C0..FF) without the
// instruction record: when nothing is pending and a short path covers the
// form, runs it as Fpu_Execute would, notes FOP, FIP and FCS, and returns
// true; otherwise returns false with `s` untouched, and the caller goes on
// with Fpu_Execute.
bool Fpu_ExecuteRegFast(FpuState *s, uint8_t opcode, uint8_t modrm, uint16_t cs, uint32_t eip);
// FSW.ES: WAIT/FWAIT and the next waiting x87 instruction must deliver #MF
// (CR0.NE=1) or IRQ13 (CR0.NE=0).
bool Fpu_ErrorPending(const FpuState *s);
// True for the forms that do not check for a pending error first
// (FNINIT, FNCLEX, FNSTCW, FNSTSW, FNSTSW AX, FNSTENV, FNSAVE).
bool Fpu_IsNoWait(uint8_t opcode, uint8_t modrm);
// FXSAVE image (legacy area; MXCSR holds its default 0x1F80, the XMM area zero).
void Fpu_FxSave(const FpuState *s, uint8_t image[512]);
// Loads an FXSAVE image; false (state unchanged) when the MXCSR word has
// reserved bits set, where the core raises #GP(0).
bool Fpu_FxRestore(FpuState *s, const uint8_t image[512]);
