// Instruction handlers, one per mnemonic and operand form. The decoder's table refers to
// them; each unit defines its own.
#pragma once
#include "monitor/cpu/Cpu.h"

// The handler list keeps one row per unit; the formatter would refill it.
// clang-format off
#define CPU_HANDLERS(X)                                                                      \
  /* CpuAlu.cpp */                                                                           \
  X(AluEbGb) X(AluEvGv) X(AluGbEb) X(AluGvEv) X(AluALIb) X(AlueAXIv) X(AluEbIb) X(AluEvIv)   \
  X(TestEbGb) X(TestEvGv) X(TestALIb) X(TesteAXIv) X(TestEbIb) X(TestEvIv)                    \
  X(IncReg) X(DecReg) X(IncEb) X(DecEb) X(IncEv) X(DecEv)                                     \
  X(NotEb) X(NotEv) X(NegEb) X(NegEv) X(MulEb) X(MulEv) X(ImulEb) X(ImulEv)                   \
  X(DivEb) X(DivEv) X(IdivEb) X(IdivEv) X(ImulGvEv) X(ImulGvEvIv)                             \
  X(Daa) X(Das) X(Aaa) X(Aas) X(Aam) X(Aad) X(Salc) X(Cbw) X(Cwd)                              \
  X(Cmc) X(Clc) X(Stc) X(Cld) X(Std)                                                          \
  /* CpuShift.cpp */                                                                         \
  X(ShiftEbImm) X(ShiftEbCL) X(ShiftEvImm) X(ShiftEvCL)                                       \
  X(ShldIb) X(ShldCL) X(ShrdIb) X(ShrdCL) X(BtEvGv) X(BtEvIb) X(Bsf) X(Bsr)                   \
  X(CmpxchgEbGb) X(CmpxchgEvGv) X(XaddEbGb) X(XaddEvGv) X(Cmpxchg8b)                          \
  /* CpuMove.cpp */                                                                          \
  X(MovEbGb) X(MovEvGv) X(MovGbEb) X(MovGvEv) X(MovEbIb) X(MovEvIv) X(MovRegIb) X(MovRegIv)   \
  X(MovALOb) X(MoveAXOv) X(MovObAL) X(MovOveAX) X(MovEwSw) X(MovSwEw) X(Lea)                  \
  X(XchgEbGb) X(XchgEvGv) X(XchgReg) X(PushReg) X(PopReg) X(PushImm) X(PushEv) X(PopEv)        \
  X(PushSeg) X(PopSeg) X(Pusha) X(Popa) X(Pushf) X(Popf) X(Sahf) X(Lahf) X(LoadFarPtr)        \
  X(MovzxGvEb) X(MovzxGvEw) X(MovsxGvEb) X(MovsxGvEw) X(Cmov) X(Setcc) X(Bswap) X(Xlat)       \
  X(Enter) X(Leave) X(Nop)                                                                    \
  /* CpuString.cpp */                                                                        \
  X(Movs) X(Cmps) X(Stos) X(Lods) X(Scas) X(Ins) X(Outs)                                      \
  /* CpuControl.cpp */                                                                       \
  X(Jcc) X(JmpRel) X(CallRel) X(RetNear) X(RetFar) X(JmpFar) X(CallFar) X(JmpEv) X(CallEv)    \
  X(JmpEp) X(CallEp) X(Loop) X(Loope) X(Loopne) X(Jcxz) X(Int3) X(IntIb) X(Into) X(Icebp)     \
  X(Iret) X(Bound)                                                                            \
  /* CpuSystem.cpp */                                                                        \
  X(Hlt) X(Cli) X(Sti) X(InImm) X(InDX) X(OutImm) X(OutDX) X(Sldt) X(Str) X(Lldt) X(Ltr)      \
  X(Verr) X(Verw) X(Sgdt) X(Sidt) X(Lgdt) X(Lidt) X(Smsw) X(Lmsw) X(Invlpg) X(Lar) X(Lsl)     \
  X(Clts) X(Invd) X(Ud) X(MovRdCr) X(MovCrRd) X(MovRdDr) X(MovDrRd) X(Arpl)                  \
  /* CpuMsr.cpp */                                                                           \
  X(Cpuid) X(Rdtsc) X(Rdmsr) X(Wrmsr) X(Sysenter) X(Sysexit) X(Rdpmc)                         \
  /* CpuFpuGlue.cpp */                                                                       \
  X(Fpu) X(Wait) X(Fxsave) X(Fxrstor)
// clang-format on

#define CPU_DECLARE_HANDLER(name) void Op##name(Cpu *c, const CpuInsn *i);
CPU_HANDLERS(CPU_DECLARE_HANDLER)
#undef CPU_DECLARE_HANDLER

// ALU register forms with a 32-bit operand, one handler per operation (ADD..CMP).
extern const CpuOpFn kCpuAluEvGvReg32[8];
extern const CpuOpFn kCpuAluGvEvReg32[8];
extern const CpuOpFn kCpuAluEvIvReg32[8];

// Other common forms with their own handlers: INC and DEC of a 32-bit register, the
// shifts and rotates of a 32-bit register by an immediate count, and JZ/JNZ.
void OpIncReg32(Cpu *c, const CpuInsn *i);
void OpDecReg32(Cpu *c, const CpuInsn *i);
void OpShiftEvImmReg32(Cpu *c, const CpuInsn *i);
void OpJz(Cpu *c, const CpuInsn *i);
// MOV between 32-bit registers and between a 32-bit register and memory with 32-bit
// addressing; PUSH and POP of a 32-bit register.
void OpMovEvGvReg32(Cpu *c, const CpuInsn *i);
void OpMovGvEvReg32(Cpu *c, const CpuInsn *i);
void OpMovEvGvMem32(Cpu *c, const CpuInsn *i);
void OpMovGvEvMem32(Cpu *c, const CpuInsn *i);
void OpPushReg32(Cpu *c, const CpuInsn *i);
void OpPopReg32(Cpu *c, const CpuInsn *i);
// Shifts and rotates of a 32-bit register by an immediate, one handler per operation.
extern const CpuOpFn kCpuShiftReg32Imm[8];
void OpJnz(Cpu *c, const CpuInsn *i);
// Jcc, one handler per condition code.
extern const CpuOpFn kCpuJcc[16];

// Shared pieces of the ALU.
uint32_t CpuAluOp(Cpu *c, int op, int size, uint32_t a, uint32_t b); // ADD..CMP by number
