/*
 * SVGAUpdate.h --
 *
 *    The SVGA screen update and the geometry of the guest screen in a
 *    host frame buffer, beyond what SVGABackend.h exports: the poll and
 *    the two monitor calls the device registers at power-on, the
 *    change-map walk, and the centring and border clearing the back
 *    end's mode change uses.  All geometry is computed in 64 bits; a
 *    zero line length or pixel size, or sizes that pass 32 bits, are
 *    refused with a log line instead of dividing by zero or wrapping.
 */
#ifndef DISPLAY_SVGA_SVGAUPDATE_H
#define DISPLAY_SVGA_SVGAUPDATE_H

#include <cstdint>

#include "display/svga/SVGABackend.h"
#include "display/svga/SVGAShared.h"

enum : uint32_t {
   SVGA_USER_CALL_SYNC = 348,
   SVGA_USER_CALL_UPDATE = 349,
   SVGA_PAGE_CHANGE_WEIGHT = 512,   // changeCount added by the first write to a page
};

/* The 10 ms real-time poll; data is the block. */
void SVGAUpdatePoll(void *data);
/* Monitor user calls 349 (update) and 348 (update, then sync); data is
 * the block; both answer 4. */
uint32_t SVGAUpdateAction(void *data, uint32_t *callBlock);
uint32_t SVGASyncAction(void *data, uint32_t *callBlock);

/* Walks the change map from the page of FB_OFFSET to the end of FB_SIZE
 * and pushes the changed lines as rectangles with putRect; false when a
 * rectangle was refused (the walk stops there).  The map is not cleared. */
bool SVGAUpdateWalkChangeMap(SVGAShared *b, bool (*putRect)(SVGAShared *, int32_t, int32_t, int32_t, int32_t));

/* Where a w x h guest screen goes on a W x H host screen whose first byte
 * is at hostOffset, lines bytesPerLine apart: centred unless
 * svga.dontCenter is set or it does not fit. */
void SVGACenterInHost(const SVGAShared *b, uint32_t w, uint32_t h, uint32_t hostW, uint32_t hostH,
                      uint32_t hostOffset, uint32_t bytesPerLine, uint32_t *offset, int16_t *x, int16_t *y);
/* Zeroes the host screen around the guest screen placed at originX, originY. */
void SVGAClearBorder(SVGAShared *b, uint32_t hostW, uint32_t hostH, uint32_t hostOffset, uint8_t *hostFB);

#endif // DISPLAY_SVGA_SVGAUPDATE_H
