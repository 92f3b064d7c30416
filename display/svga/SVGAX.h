/*
 * SVGAX.h --
 *
 *    The SVGA X window back end, the SVGA adapter's host side: the guest's
 *    SVGA screen in a drawing area "svga" of the machine view.  At power-on
 *    it describes the X display to the guest (depth, bits per pixel,
 *    colour masks or a private colormap) and lays out the guest frame
 *    buffer as the memory of MIT-SHM images where the server has them, so
 *    that showing a change is one XShmPutImage; fills, copies and the
 *    accelerator queue are drawn with X requests in the window, or on the
 *    host screen while the guest is shown there through direct video.  Without
 *    an X display it describes a 24-bit true-colour host at 32 bits per
 *    pixel and shows nothing.
 */
#ifndef DISPLAY_SVGA_SVGAX_H
#define DISPLAY_SVGA_SVGAX_H

#include <cstdint>

#include "display/svga/SVGABackend.h"

/* The back end's table; the direct-video set-up rewrites its fill and
 * copy slots (18, 19, 27, 28) to suit the host's direct video. */
extern SVGABackend SVGAX_Backend;

/* Shows or hides the "svga" widget (one adapter's window at a time). */
void SVGAX_Show(SVGAShared *b, bool on);
/* Whether the frame buffer is the memory of shared-memory images. */
bool SVGAX_UsesSharedMemory(void);
/* Number of frame-buffer images (shared-memory segments or 1). */
int SVGAX_ImageCount(void);

/* The slots, for the front end and tests. */
bool SVGAX_Init(void);
bool SVGAX_PowerOn(SVGAShared *b, VM *vm);
void SVGAX_PowerOff(SVGAShared *b);
void SVGAX_ModeChange(SVGAShared *b);
void SVGAX_StoreColors(SVGAShared *b);
bool SVGAX_PutRect(SVGAShared *b, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void SVGAX_AccelOp(SVGAShared *b);
bool SVGAX_Fill(SVGAShared *b, uint32_t color, int32_t x, int32_t y, int32_t w, int32_t h);
bool SVGAX_Copy(SVGAShared *b, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t w,
                int32_t h);
bool SVGAX_RopFill(SVGAShared *b, uint32_t color, uint32_t rop, int32_t x, int32_t y, int32_t w,
                   int32_t h);
bool SVGAX_RopCopy(SVGAShared *b, int32_t srcX, int32_t srcY, uint32_t rop, int32_t dstX,
                   int32_t dstY, int32_t w, int32_t h);
/* Slot 7: the accelerator capability words. */
void SVGAX_LatePowerOn(SVGAShared *b);
/* The direct-video set-up (power-on with first, every mode change, the
 * entry to full screen): lays the guest frame buffer out like the host's,
 * chooses the drawing slots and sets fullScreenPossible; false (message
 * appended when there is a reason to give) when full screen cannot be. */
bool SVGAX_DGASetup(SVGAShared *b, bool first);

#endif // DISPLAY_SVGA_SVGAX_H
