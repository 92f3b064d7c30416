/*
 * VmmVgaInt.h --
 *
 *    What the units of the monitor's VGA adapter share: the one adapter
 *    record, the change record helpers and the geometry computation.
 */
#ifndef MONITOR_VMM_VMMVGAINT_H
#define MONITOR_VMM_VMMVGAINT_H

#include <cstdint>

#include "monitor/cpu/Cpu.h"
#include "monitor/vmm/VmmHost.h"
#include "monitor/vmm/VmmVgaBlock.h"

enum : uint32_t {
   VMM_VGA_WINDOW_BASE = 0xA0000,
   VMM_VGA_WINDOW_SIZE = 0x20000,
   VMM_VGA_CALL_VGA_ON = 353, // VGA BIOS mode set after a VBE mode
};

struct VmmVgaAdapter {
   const VmmHost *host;
   VmmVgaBlock *b;
   uint8_t *mem; // plane p at mem + p * 0x10000
};

/* The adapter of this machine (zero until an attach succeeded). */
extern VmmVgaAdapter vmmVga;

/* Ports and memory window (VmmVgaPorts.cpp, VmmVgaMem.cpp). */
uint32_t VmmVgaPortIn(void *ctx, uint16_t port, unsigned size, bool *retry);
void VmmVgaPortOut(void *ctx, uint16_t port, unsigned size, uint32_t value, bool *retry);
uint32_t VmmVgaMemRead(void *ctx, uint32_t addr, unsigned size);
void VmmVgaMemWrite(void *ctx, uint32_t addr, unsigned size, uint32_t value);

/* Recomputes the geometry fields from the registers; a change of any of
 * them (or of the kind of mode) sets modeChanged and marks the screen. */
void VmmVgaGeometry(VmmVgaBlock *b);
/* The whole screen changed. */
void VmmVgaMarkAll(VmmVgaBlock *b);
/* A byte of plane `plane` at plane address `addr` changed. */
void VmmVgaMarkByte(VmmVgaBlock *b, unsigned plane, uint32_t addr);
/* The colour map (DAC, palette registers or pixel mask) changed. */
void VmmVgaMarkColormap(VmmVgaBlock *b);
/* An attribute index write with the palette address source clear. */
void VmmVgaCheckVgaOn(VmmVgaBlock *b);
/* The power-on register set. */
void VmmVgaLoadDefaults(VmmVgaBlock *b);

#endif // MONITOR_VMM_VMMVGAINT_H
