// Layouts of the x87 state in guest memory and in the host save image:
// the FSTENV/FLDENV environment (16/32-bit, real/protected), the FSAVE
// register area and the FXSAVE image.
#pragma once

#include <cstdint>

#include "monitor/cpu/Fpu.h"
#include "monitor/cpu/FpuHost.h"

// The environment fields as one record.
struct FpuEnvFields {
   uint16_t fcw, fsw, ftw, fop;
   uint32_t fip, fdp;
   uint16_t fcs, fds;
};

enum { FPUENV_SIZE16 = 14, FPUENV_SIZE32 = 28, FPUENV_REGS = 80 };

inline uint32_t
FpuEnv_Size(bool op32)
{
   return op32 ? FPUENV_SIZE32 : FPUENV_SIZE16;
}

// Guest layouts. Real-mode layouts hold 20/32-bit linear pointers
// (selector * 16 + offset); decoding one gives the linear value as offset
// and selector 0.
void FpuEnv_Encode(const FpuEnvFields *f, bool op32, bool protected_mode, uint8_t *out);
void FpuEnv_Decode(const uint8_t *in, bool op32, bool protected_mode, FpuEnvFields *f);

// The host save image (protected 32-bit FSAVE layout, registers in stack order).
void FpuEnv_ToHost(const FpuState *s, uint8_t image[FPUHOST_IMAGE_SIZE]);
// Takes control, status, tag word and registers from the image; pointers stay.
void FpuEnv_FromHost(const uint8_t image[FPUHOST_IMAGE_SIZE], FpuState *s);
// Reads control, status and tag word from the start of a protected 32-bit environment.
void FpuEnv_HostWords(const uint8_t *env, uint16_t *fcw, uint16_t *fsw, uint16_t *ftw);
