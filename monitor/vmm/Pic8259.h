/*
 * Pic8259.h --
 *
 *    The cascaded 8259 pair of the PC (slave on the master's line 2) on
 *    the shared block "PIC": initialisation and operation command words,
 *    edge and level triggering with the edge/level registers at 0x4D0 and
 *    0x4D1, rotating priority, special mask, automatic EOI, poll mode and
 *    spurious requests on lines 7 and 15.
 */
#ifndef MONITOR_VMM_PIC8259_H
#define MONITOR_VMM_PIC8259_H

#include <cstdint>

#include "monitor/vmm/VmmBlocks.h"

enum {
   PIC_MASTER_CMD = 0x20,
   PIC_MASTER_DATA = 0x21,
   PIC_SLAVE_CMD = 0xA0,
   PIC_SLAVE_DATA = 0xA1,
   PIC_ELCR_MASTER = 0x4D0,
   PIC_ELCR_SLAVE = 0x4D1,
   PIC_LINES = 16,
   PIC_CASCADE = 2,
};

/* Power-on state of both controllers. */
void Pic8259_Reset(VmmPicBlock *pic);

/* Guest port accesses (byte wide); ports other than the six above read
 * 0xFF and drop writes. */
uint8_t Pic8259_In(VmmPicBlock *pic, uint16_t port);
void Pic8259_Out(VmmPicBlock *pic, uint16_t port, uint8_t value);

/* Level of input line 0..15 (line 2 is the cascade and is not taken from
 * outside unless the master was set up single; other numbers are
 * ignored). */
void Pic8259_SetLine(VmmPicBlock *pic, unsigned line, bool level);
/* Action 402: lower, then raise the lines of the two masks.  Each raise
 * is a rising edge, even of a line already high: devices post a raise
 * only when their line goes high, and the timer posts one per period of
 * a mode whose output only pulses low. */
void Pic8259_ApplyLines(VmmPicBlock *pic, uint32_t lowerMask, uint32_t raiseMask);

/* The master's INT output: an interrupt is waiting for the processor. */
bool Pic8259_Output(const VmmPicBlock *pic);
/* Interrupt acknowledge: the vector of the request now served (the
 * spurious vector of line 7 or 15 when the request went away). */
uint8_t Pic8259_Acknowledge(VmmPicBlock *pic);

#endif // MONITOR_VMM_PIC8259_H
