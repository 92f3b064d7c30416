/*
 * SVGAXImage.h --
 *
 *    The frame-buffer images of the SVGA X window back end.  With MIT-SHM
 *    the guest frame buffer is the memory of up to four shared-memory
 *    segments attached back to back inside the machine's low window, one
 *    image per segment, so that a put is an XShmPutImage of memory the
 *    guest drew into; otherwise one Z-format image whose data pointer is
 *    set to the guest frame buffer at each put.  Power-on sets
 *    BYTES_PER_LINE, FB_MAX_SIZE (and lowers MAX_HEIGHT to keep the frame
 *    buffer within 16 MB) and, with shared memory, guestFB.
 */
#ifndef DISPLAY_SVGA_SVGAXIMAGE_H
#define DISPLAY_SVGA_SVGAXIMAGE_H

#include <cstdint>

#include "display/svga/SVGAXInt.h"

/* The flexible layout: shared memory, else an ordinary image; false with
 * a message appended when no image can be made. */
bool SVGAXImage_Create(SVGAXState *s, SVGAShared *b);
/* Frees the images and their segments. */
void SVGAXImage_Free(SVGAXState *s);
/* Puts the guest screen's rectangle (clipped already, x1 and y1 exclusive). */
void SVGAXImage_Put(SVGAXState *s, SVGAShared *b, int32_t x0, int32_t y0, int32_t x1, int32_t y1);

/* Sizes of the segments for a frame buffer of total bytes whose first
 * segment starts its first line at offset: each at most 32 MB and, when
 * more follow, holding whole lines; 0 segments when that cannot be done. */
int SVGAXImage_SegmentSizes(uint64_t total, uint64_t offset, uint64_t bytesPerLine, uint64_t max,
                            uint64_t sizes[SVGAX_MAX_IMAGES]);

#endif // DISPLAY_SVGA_SVGAXIMAGE_H
