/*
 * VMProbe.h --
 *
 *    Whether the program runs inside a virtual machine of its own kind
 *    (the backdoor port answers), and the raising of the I/O privilege
 *    level that direct port access needs.
 */
#ifndef CORE_VMPROBE_H
#define CORE_VMPROBE_H

#include <cstdint>

#include "core/VM.h"

enum : uint32_t {
   BACKDOOR_PROBE_PORT = 0x4B58,
   BACKDOOR_PROBE_MAGIC = 0x4B595868,
   BACKDOOR_PROBE_VERSION_CMD = 10,
};

/* Init-table entry 4: always TRUE. */
bool Iopl_Init(void);
bool Iopl_InVM(void);
/* Power-on entry 0: fails inside a virtual machine. */
bool Iopl_PowerOn(VM *vm);

/* A 32-bit IN from the backdoor port with the magic in EAX and the
 * version command in ECX; EDX:EAX, and EBX when asked.  Only to be run
 * with the I/O privilege raised, under the memory-probe guard. */
uint64_t Host_ProbeBackdoor(uint32_t *ebxOut);

/* The probe's decision for a given privilege outcome (tests): with the
 * privilege refused nothing is executed and the answer is "not inside". */
bool IoplProbe(bool privileged, uint64_t (*probe)(uint32_t *ebxOut));
/* Sets the flag directly (tests). */
void IoplSetInVM(bool inVM);

#endif // CORE_VMPROBE_H
