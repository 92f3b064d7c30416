/*
 * VmmIde.h --
 *
 *    The two IDE channels' registers inside the monitor, on the shared
 *    block "VIDE": the task files at 0x1F0-0x1F7/0x3F6 and 0x170-0x177/
 *    0x376, the ATA and ATAPI command protocols, programmed I/O through
 *    each channel's 32 KB transfer buffer and the bus-master registers.
 *    Whatever needs the medium goes to user level as a call (336 to 342,
 *    344); user level answers with actions 409, 414, 415 and 418, after
 *    which the command finishes and IRQ 14 or 15 is raised.
 *
 *    The drive address registers at 0x3F7 and 0x377 are left unclaimed:
 *    on a PC those ports carry the floppy controller's digital input
 *    register, and no driver of this era reads the IDE side of them.
 *
 *    What the run loop does with this unit:
 *    - VmmIde_Attach once the shared blocks are known (after call 303),
 *      before the guest first runs; it registers the task-file ports,
 *      the actions and asks user level which drives exist (call 336).
 *      A fresh (zero) "VIDE" gets the power-on registers; a block that
 *      was restored from a checkpoint keeps what was saved.
 *    - VmmIde_Reset at power-on and at every processor reset of the
 *      machine: the registers take their power-on values.
 *    - Port-table entries whose handler word is not user level's (bit 31
 *      clear) are resolved with VmmIde_PortHandler: the bus-master ports
 *      move with the guest's PCI base address, so user level enters them
 *      into the table with the handler word this unit publishes in
 *      "VIDE" (VMM_IDE_BM_HANDLER_WORD).
 *    - VmmIde_BootRecordCheck when the guest fails while running the
 *      boot sector it read (user level decides from its own watch whether
 *      that sector was the first disk's boot record).
 */
#ifndef MONITOR_VMM_VMMIDE_H
#define MONITOR_VMM_VMMIDE_H

#include <cstdint>

#include "monitor/vmm/VmmHost.h"

enum : uint32_t {
   /* The handler word of the 16 bus-master ports (bit 31 clear). */
   VMM_IDE_BM_HANDLER_WORD = 0x49444542u, // "BEDI"
};

/* False when "VIDE" is missing or a port range or action cannot be
 * registered; the channels then stay silent. */
bool VmmIde_Attach(const VmmHost *host);
void VmmIde_Reset(void);

/* The in/out functions and their context for a monitor handler word of
 * the port table; false when the word is not this unit's. */
bool VmmIde_PortHandler(uint32_t handlerWord, VmmIoIn *in, VmmIoOut *out, void **ctx);

/* Asks user level (call 343) to check the last boot record read. */
void VmmIde_BootRecordCheck(void);

#endif // MONITOR_VMM_VMMIDE_H
