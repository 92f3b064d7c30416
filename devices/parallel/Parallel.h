/*
 * Parallel.h --
 *
 *    Up to three parallel ports, "parallel0" to "parallel2".  A
 *    unidirectional port emulates the standard printer port: data and
 *    status latches in two port slots, the control register at base + 2,
 *    a strobe sending the data byte to a host file or to a host printer.
 *    A bidirectional port hands the guest's register accesses to a host
 *    parallel port through pass-through slots; this side only arms them
 *    on connect and disconnect.  The host side is ParallelHost.h.
 */
#ifndef DEVICES_PARALLEL_PARALLEL_H
#define DEVICES_PARALLEL_PARALLEL_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"
#include "core/boundary/IOSpace.h"
#include "core/VM.h"

enum {
   PARALLEL_PORTS = 3,
   PARALLEL_PASS_SLOTS = 5,
   PARALLEL_ECP_SLOTS = 3,
   PARALLEL_TYPE_FILE = 2,
   PARALLEL_TYPE_DEVICE = 3,
};

/* Slot mode words the monitor is told; it forwards every slot access to
 * the port's slot callbacks, which keep the latches. */
enum {
   PARALLEL_MODE_DATA = 9,
   PARALLEL_MODE_STATUS = 65,
   PARALLEL_MODE_PASS_OFF = 0,
   PARALLEL_MODE_PASS_ON = 4096,
};

/* Control register bits. */
enum {
   PARALLEL_CTRL_STROBE = 0x01,
   PARALLEL_CTRL_INIT = 0x04, // low active: resets the printer
   PARALLEL_CTRL_SELECT_IN = 0x08,
   PARALLEL_CTRL_IRQ_EN = 0x10,
   PARALLEL_CTRL_INPUT = 0x20,  // data lines read, not driven
   PARALLEL_CTRL_ALWAYS = 0xC0, // read back as ones
};

/* Status register bits. */
enum {
   PARALLEL_STAT_TIMEOUT = 0x01,
   PARALLEL_STAT_ERROR = 0x08, // low active on the wire: 1 = no error
   PARALLEL_STAT_SELECT = 0x10,
   PARALLEL_STAT_PAPEROUT = 0x20,
   PARALLEL_STAT_POWERON = 0xC8, // not busy, no acknowledge, no error
};

/* Extended control register: mode in bits 5-7. */
enum {
   PARALLEL_ECR_POWERON = 0x05,
   PARALLEL_ECR_MODE_MASK = 0xE0,
   PARALLEL_ECR_MODE_EPP = 0x80, // mode 4
};

struct ParallelPort {
   Device hdr;
   uint32_t num;
   uint32_t type; // PARALLEL_TYPE_FILE or PARALLEL_TYPE_DEVICE
   int32_t fd;    // -1 when closed
   uint8_t irq;
   uint16_t baseAddr;
   uint16_t hostBase; // bidirectional: the host port's base address
   uint8_t control;
   uint8_t ecrcontrol;
   char *fileName;
   uint8_t open;
   IOSpaceSlot *dataSlot;
   IOSpaceSlot *statusSlot;
   IOSpaceSlot *passSlots[PARALLEL_PASS_SLOTS];
   IOSpaceSlot *ecpSlots[PARALLEL_ECP_SLOTS];
   uint8_t bidirectional;
   /* The data and status latches of a unidirectional port; the data and
    * status slots carry copies for the monitor. */
   uint8_t data;
   uint8_t status;
   char name[16];
};

/* Power-on table entry: the present ports; FALSE fails the power-on. */
bool Parallel_PowerOn(VM *vm);

/* Sets the status latch of a unidirectional port and its slot's copy. */
void Parallel_SetStatus(ParallelPort *p, uint8_t status);

#endif // DEVICES_PARALLEL_PARALLEL_H
