/*
 * DVGA.h --
 *
 *    Full-screen VGA on the host's own adapter (VGAHostAdapter_Backend,
 *    the first VGA back end): at each switch between the host's picture
 *    and the guest's, the outgoing adapter state (registers, graphics
 *    latches, the four planes of video memory) is saved and the incoming
 *    one loaded, through the adapter's I/O ports and its 128 KB memory
 *    window at 0xA0000.  It also holds the register set the guest's
 *    adapter starts from.
 *
 *    The adapter is reached through DVGAHostOps: port I/O and /dev/mem
 *    by default, a fake adapter in tests.
 */
#ifndef DISPLAY_VGA_DVGA_H
#define DISPLAY_VGA_DVGA_H

#include <cstdint>

#include "display/vga/VGAShared.h"

enum : uint32_t {
   DVGA_WINDOW_BASE = 0xA0000,
   DVGA_WINDOW_SIZE = 0x20000,
};

struct DVGAHostOps {
   /* Access to the adapter's ports; FALSE with errno. */
   bool (*portAccess)(void);
   /* The memory window: a descriptor of /dev/mem (-1 with errno), its
    * mapping (null with errno), closing and unmapping. */
   int (*openMem)(void);
   uint8_t *(*mapWindow)(int fd);
   void (*closeMem)(int fd);
   void (*unmapWindow)(uint8_t *window);
   uint8_t (*in)(uint16_t port);
   void (*out)(uint16_t port, uint8_t value);
   uint8_t (*readMem)(uint8_t *window, uint32_t offset);
   void (*writeMem)(uint8_t *window, uint32_t offset, uint8_t value);
};

/* Installs the ops (copied); null puts the host's adapter back.  The
 * window mapped through the previous ops is forgotten. */
void DVGA_SetOps(const DVGAHostOps *ops);

/* Saves the host's adapter state and loads the guest's when
 * fullScreenActive is 0, the other way round when it is 1; the caller
 * changes the flag. */
void DVGA_Switch(VGAShared *b);

/*
 * The update tick in full screen.  The monitor keeps the guest's adapter
 * in the block and VGA memory while the guest runs on; when they changed,
 * the host adapter is loaded from them again, at most every
 * vga.maxChangeTick ticks.  The changed box and the change count stay for
 * the window, which draws them after full screen ends.
 */
void DVGA_FullScreenTick(VGAShared *b);

/* The latch method the latch test chose: 0 not tested, 1 read through
 * CRT controller register 0x22, 2 copied with write mode 1, 3 none. */
int DVGA_LatchMethod(void);

#endif // DISPLAY_VGA_DVGA_H
