/*
 * SVGA.h --
 *
 *    The user-level SVGA adapter as the rest of the program sees it.  The
 *    module entries (SVGA_Init, SVGA_Exit) and the power-on entry
 *    (SVGA_PowerOn) are declared in core/MksServices.h; the back end's
 *    view is SVGABackend.h.
 */
#ifndef DISPLAY_SVGA_SVGA_H
#define DISPLAY_SVGA_SVGA_H

#include <cstdint>

#include "display/svga/SVGABackend.h"

/* After every switch between the VGA and SVGA adapters (monitor call
 * 347), with the low byte of SVGA_REG_ENABLE: a guest driver that turned
 * SVGA off also ends the VBE mode. */
void VBE_DisableSVGA(uint8_t enable);

/* The current VBE mode (0x20 to 0x25), 0 when none. */
uint32_t VBE_CurrentMode(void);

/* The guest tools asked for their option bits (backdoor command 13). */
void PCISVGA_WarnDisabled(SVGAShared *b);

#endif // DISPLAY_SVGA_SVGA_H
