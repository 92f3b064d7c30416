// Test-side reference: runs one x87 instruction directly on the host
// processor from generated code (FXRSTOR, the instruction, FXSAVE), with the
// state converted by this file's own code, so the unit's save-image plumbing,
// tag handling and operand transfer are checked against the hardware.
#pragma once

#include <cstdint>

#include "monitor/cpu/Fpu.h"

enum { FPUREF_MEM = 128 };

struct FpuRefResult {
   FpuState state;          // pointers (fop, fip, fdp, fcs, fds) are not meaningful
   uint8_t mem[FPUREF_MEM]; // the memory operand after the instruction
   uint32_t eflags;         // arithmetic flags after the instruction (others from the input)
   uint16_t ax;             // AX after the instruction (AX was zero before)
   uint8_t fxsave[512];     // the host's FXSAVE image after the instruction
};

// False when the host cannot run generated code.
bool FpuRef_Available();
// Runs `bytes` (1 to 3 bytes, memory forms address [rsi] with ModRM rm=110)
// on the host with state `in`, memory operand `mem` and flags `eflags`.
void FpuRef_Run(const FpuState *in, const uint8_t *bytes, unsigned nbytes,
                const uint8_t mem[FPUREF_MEM], uint32_t eflags, FpuRefResult *out);
// Tag of one register from its contents (0 valid, 1 zero, 2 special).
unsigned FpuRef_TagOf(const uint8_t reg[10]);
