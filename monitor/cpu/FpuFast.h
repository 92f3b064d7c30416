// Short paths for the commonest x87 forms: stack moves done here, and
// arithmetic, compares, loads and stores run on the host unit with only
// their operands loaded, instead of a whole-state load and save. They leave
// the state exactly as the whole-state path does, or decline.
#pragma once

#include <cstdint>

#include "monitor/cpu/Fpu.h"

// Runs register form (opcode, modrm) on `s` when a short path covers it and
// no exception or stack fault can arise; the caller then notes the pointers.
// Returns false, leaving `s` alone, otherwise. The caller has already
// checked for a pending error.
bool FpuFast_Reg(FpuState *s, uint8_t opcode, uint8_t modrm);

// For a caller that runs one register form (opcode, modrm >= C0) many times, as the
// translated code does: a function that does for it what Fpu_ExecuteRegFast(s, opcode,
// modrm, cs, eip) does (given the same ModRM), with the choice of its short path made
// here once. Null when no short path covers the form.
using FpuFastRegFn = bool (*)(FpuState *s, uint32_t modrm, uint32_t eip, uint32_t cs);
FpuFastRegFn FpuFast_RegEntry(uint8_t opcode, uint8_t modrm);

enum { FPUFAST_MEM_SIZE = 16 };

// Memory forms: loads (FLD, FILD), arithmetic with a memory operand and
// stores (FST, FSTP, FIST, FISTP) with the operand bytes in `mem` (read
// already for loads and arithmetic; written here for stores, which the
// caller then copies out). Same contract as FpuFast_Reg.
bool FpuFast_Mem(FpuState *s, uint8_t opcode, unsigned reg, uint8_t mem[FPUFAST_MEM_SIZE]);

// The tags of the non-empty registers as the hardware derives them from the
// register contents (valid, zero, special); "empty" stays.
void FpuFast_NormalizeTags(FpuState *s);
