/*
 * VmmVga.h --
 *
 *    The monitor's VGA adapter: the register ports 0x3B0-0x3DF (with the
 *    enable ports 0x3C3 and 0x46E8), the memory window 0xA0000-0xBFFFF
 *    over the four planes of VGA memory, the geometry of the current
 *    mode and the record of what changed on the screen.  Everything lives
 *    in the shared block "VGA" and the VGA memory region that user level
 *    allocated; user level shows the changes and saves the state.
 *
 *    VmmVga_Attach (host)
 *       Call once per power-on, after user level's power-on table (and a
 *       resume from a file, if any) has run and before the guest runs.
 *       Finds the block "VGA" and its memory, registers the ports and the
 *       memory window with the host, and recomputes the geometry from the
 *       register file as it stands (user level loaded the power-on
 *       register set or restored a saved one); the whole screen, the
 *       font and the colour map are marked changed and displayLive is
 *       set.  Calling it again replaces the earlier registrations.
 *       False when the block or its memory is missing or a
 *       registration fails (or host is null, which also detaches); the
 *       guest then sees no VGA.
 *
 *    VmmVga_Reset ()
 *       Call on a processor reset of the machine (not at power-on).
 *       Loads the power-on register set, clears the latches and the
 *       retrace counters and marks everything changed; VGA memory keeps
 *       its contents, as on the real adapter.  Does nothing before an
 *       attach succeeded.
 *
 *    The code is freestanding: no allocation, no libc beyond the memory
 *    functions, no static constructors.
 */
#ifndef MONITOR_VMM_VMMVGA_H
#define MONITOR_VMM_VMMVGA_H

#include "monitor/vmm/VmmHost.h"

bool VmmVga_Attach(const VmmHost *host);
void VmmVga_Reset(void);

#endif // MONITOR_VMM_VMMVGA_H
