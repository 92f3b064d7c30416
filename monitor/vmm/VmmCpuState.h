/*
 * VmmCpuState.h --
 *
 *    The part of vcpu[0] that the monitor owns (bytes 166 to 1335): what
 *    a checkpoint of the processor needs beyond the architectural words
 *    that the run loop keeps below it (EIP, registers, selectors, EFLAGS,
 *    control and debug words, GDTR, IDTR, TSC).  User level's "cpu"
 *    checkpoint group reads and writes the same bytes
 *    (core/suspend/CheckpointSaveInt.h); both sides pin the offsets.
 *
 *    Fields the processor does not model (SMBASE, the SMM flag at 202
 *    that the chipset reads, SVC level, error code, breakpoints, the
 *    local APIC block, selState) are left as user level wrote them.
 */
#ifndef MONITOR_VMM_VMMCPUSTATE_H
#define MONITOR_VMM_VMMCPUSTATE_H

#include <cstdint>

#include "monitor/cpu/Cpu.h"

enum : uint32_t {
   VMMCPU_OWNED_FIRST = 166,
   VMMCPU_OWNED_END = 1336, // exclusive: the TSC follows
   VMMCPU_SMBASE = 168,
   VMMCPU_SYSENTER_CS = 176, // u64 each
   VMMCPU_SYSENTER_ESP = 184,
   VMMCPU_SYSENTER_EIP = 192,
   VMMCPU_INTR = 200,       // u8: external interrupt line
   VMMCPU_NMI = 201,        // u8: NMI pending
   VMMCPU_SMM = 202,        // u8: in SMM (the chipset reads it)
   VMMCPU_CPL = 208,        // u32
   VMMCPU_HALTED = 212,     // u8: HLT executed
   VMMCPU_A20_MASK = 216,   // u32
   VMMCPU_APIC_BASE = 220,  // u64: the APIC base MSR
   VMMCPU_HOLDOFF = 228,    // u32: interrupts held off for one instruction
   VMMCPU_FXSAVE = 288,     // 512-byte FXSAVE image
   VMMCPU_FSAVE = 800,      // 108-byte protected 32-bit FSAVE image
   VMMCPU_FPU_STATUS = 908, // u32: the status word
   VMMCPU_HIDDEN = 1184,    // 8 x {limit, base, rights, selector}
   VMMCPU_HIDDEN_SIZE = 16,
   VMMCPU_FPU_ERRFLAGS = 1313, // u8: an unmasked x87 exception is pending
   VMMCPU_SELSTATE = 1332,
};
static_assert(VMMCPU_SMBASE >= VMMCPU_OWNED_FIRST, "owned bytes");
static_assert(VMMCPU_FXSAVE + 512 <= VMMCPU_FSAVE && VMMCPU_FSAVE + 108 <= VMMCPU_FPU_STATUS,
              "floating-point images");
static_assert(VMMCPU_HIDDEN + 8 * VMMCPU_HIDDEN_SIZE <= VMMCPU_FPU_ERRFLAGS, "hidden segments");
static_assert(VMMCPU_SELSTATE + 4 <= VMMCPU_OWNED_END, "owned bytes end");

/* Writes the owned fields from the processor state. */
void VmmCpuState_Save(const CpuState *s, uint8_t *vcpu);
/* Takes the owned fields back into s; the rest of s is kept. */
void VmmCpuState_Load(uint8_t *vcpu, CpuState *s);

#endif // MONITOR_VMM_VMMCPUSTATE_H
