// Runs one x87 instruction on the host's own x87 unit, whose register format
// is the guest's. The unit's whole state travels in the 108-byte protected
// 32-bit save image (what FRSTOR loads and FNSAVE stores), so every rounding,
// precision, tag, condition-code and exception detail is the hardware's.
// Kept behind these two functions so that a software core can replace it.
#pragma once

#include <cstdint>

enum { FPUHOST_IMAGE_SIZE = 108, FPUHOST_MEM_SIZE = 112 };

// Index of the form to run: register forms (opcode D8..DF, ModRM C0..FF)
// and memory forms (opcode D8..DF, ModRM reg field; the operand is `mem`).
inline unsigned
FpuHost_RegForm(uint8_t opcode, uint8_t modrm)
{
   return (opcode - 0xD8u) * 64u + (modrm - 0xC0u);
}
inline unsigned
FpuHost_MemForm(uint8_t opcode, unsigned reg)
{
   return 512u + (opcode - 0xD8u) * 8u + (reg & 7u);
}

// Loads `image`, runs form `form` with the arithmetic flags of `eflags`
// (FCMOVcc reads them), stores the resulting state back into `image` and
// returns the arithmetic flags afterwards (FCOMI writes them). The caller
// passes a state without a pending unmasked exception for waiting forms.
// The host's own control word is kept.
uint32_t FpuHost_Run(uint8_t image[FPUHOST_IMAGE_SIZE], uint8_t mem[FPUHOST_MEM_SIZE],
                     uint32_t eflags, unsigned form);

// Passes `image` through the host unit without an operation: the tag word
// comes back recomputed from the register contents (only "empty" is taken
// from the image) and the status word as the hardware keeps it.
void FpuHost_Normalize(uint8_t image[FPUHOST_IMAGE_SIZE]);
