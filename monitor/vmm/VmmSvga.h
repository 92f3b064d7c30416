/*
 * VmmSvga.h --
 *
 *    The monitor's side of the SVGA adapter: the register ports 0x4560
 *    (index), 0x4564 (value), 0x4568 (VBE calls from the BIOS) and
 *    0x456C (accelerator), the frame buffer window at guest-physical
 *    0x40000000 whose written pages it records in the change map, and the
 *    FIFO window at 0x41000000.  Everything lives in the shared block
 *    "SVGA" (display/svga/SVGAShared.h) and the two memory regions that
 *    user level allocated; user level runs mode changes, the FIFO, the
 *    VBE functions and the screen update when the monitor calls it.
 *
 *    VmmSvga_Attach (host)
 *       Call once per power-on after user level's power-on table (and a
 *       resume, if any) has run and before the guest runs.  Finds the
 *       block and its memory, registers the ports, the two windows and
 *       the actions 404 (clear the change map) and 408 (user level changed
 *       SVGA_REG_ENABLE), and sets monitorReady.  False when the block or
 *       its memory is missing or a registration fails; the guest then sees
 *       no SVGA ports.
 *
 *    The code is freestanding: no allocation, no libc beyond the memory
 *    functions, no static constructors.
 */
#ifndef MONITOR_VMM_VMMSVGA_H
#define MONITOR_VMM_VMMSVGA_H

#include "monitor/vmm/VmmHost.h"

bool VmmSvga_Attach(const VmmHost *host);

#endif // MONITOR_VMM_VMMSVGA_H
