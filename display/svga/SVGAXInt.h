/*
 * SVGAXInt.h --
 *
 *    What the units of the SVGA X window back end share: its state while
 *    powered on (window, GCs and their cache, colormap, frame-buffer
 *    images), the put of a rectangle of the guest screen, the sync, and
 *    the drawing slots of the accelerated operations.
 */
#ifndef DISPLAY_SVGA_SVGAXINT_H
#define DISPLAY_SVGA_SVGAXINT_H

#include <cstdint>

#include "display/vga/VGAX.h"
#include "display/XHeaders.h"
#include "display/svga/SVGAX.h"

enum : uint32_t {
   SVGAX_MAX_IMAGES = 4,
   SVGAX_GC_CACHE = 4,
   SVGAX_SEGMENT_MAX = 0x2000000, // 32 MB per shared-memory segment
};

/* One cached GC; colours of -1 match any request. */
struct SVGAXGCEntry {
   int function;
   bool clipped;
   long foreground;
   long background;
   int lineWidth; // -1: not set through the cache
   GC gc;         // null: entry free
   uint32_t lastUse;
};

struct SVGAXSegment {
   XShmSegmentInfo info; // shmid -1: none
   bool attached;        // attached to the server
   bool mapped;          // attached here
   uint64_t size;
};

struct SVGAXState {
   Display *display;
   SVGAShared *block; // the exposure handler's data
   Widget widget;
   Window window;
   GC gc;                 // the main GC
   GC putGC;              // shared-memory puts: no graphics exposures, clipped to the put
   XRectangle putClip;    // the putGC's clip rectangle, empty before the first put
   bool putPending;       // a shared-memory put may not have been read by the server yet
   unsigned long lastPut; // the request number of the last shared-memory put
   SVGAXGCEntry gcCache[SVGAX_GC_CACHE];
   uint32_t useCounter;
   bool indexed;
   Colormap colormap;  // private, indexed colour only
   DVGAColorConv conv; // server bits per component into 16 bits
   bool shm;
   bool xlibImage; // image 0 made by Xlib (else by hand)
   int imageCount;
   XImage *images[SVGAX_MAX_IMAGES];
   SVGAXSegment segments[SVGAX_MAX_IMAGES];
   bool attachedSync;   // some segment was attached to the server
   uintptr_t claimBase; // the window range the segments live in
   uint64_t claimSize;
};

/* The powered-on back end's state, or null (headless or off). */
SVGAXState *SVGAXGetState(void);
/* Set by exposures, cleared when the accelerator queue runs: a queued
 * copy after an exposure is put from the frame buffer instead. */
extern bool svgaxExposed;

/* Slot 13: the server has done every request; pending X events handled. */
void SVGAX_Sync(SVGAShared *b);
/* Pending X events handled, then, unless the server has already told so,
 * waits until it has read every shared-memory put sent: before the device
 * changes frame-buffer pixels that the window still takes its own copy of. */
void SVGAXAwaitPuts(SVGAXState *s);

/* The GC for a function and colours (-1: any) from the cache; *hit tells
 * whether its function and colours are already set. */
SVGAXGCEntry *SVGAXLookupGC(SVGAXState *s, int function, long fg, long bg, bool *hit);
/* Sets the entry's function and colours on a miss. */
void SVGAXSetGC(SVGAXState *s, SVGAXGCEntry *e, int function, long fg, long bg);
/* Frees every cached GC. */
void SVGAXFreeGCCache(SVGAXState *s);

/*
 * Direct video (SVGAXDirect.cpp), while the guest is shown full screen:
 * fills and copies in guest screen coordinates drawn on the host screen
 * at the guest's origin; the queued forms take the entry's GC, box and
 * clip list (clips moved by the origin already).
 */
void SVGAXDirect_LatePowerOn(SVGAShared *b);
void SVGAXDirect_Fill(SVGAXState *s, SVGAShared *b, GC gc, int x, int y, int w, int h);
void SVGAXDirect_Copy(SVGAXState *s, SVGAShared *b, GC gc, int sx, int sy, int dx, int dy, int w,
                      int h);
void SVGAXDirect_QueuedFill(SVGAXState *s, SVGAShared *b, GC gc, const int16_t box[4],
                            uint32_t color, const XRectangle *clips, int n);
void SVGAXDirect_QueuedCopy(SVGAXState *s, SVGAShared *b, GC gc, const int16_t box[4], int sx,
                            int sy, const XRectangle *clips, int n);
/* The guest palette installed through direct video. */
void SVGAXDirect_InstallColormap(Colormap cmap);
/* Slots 18 and 19 with DGA 2 acceleration. */
bool SVGAXDGA2Fill(SVGAShared *b, uint32_t color, int32_t x, int32_t y, int32_t w, int32_t h);
bool SVGAXDGA2Copy(SVGAShared *b, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t w,
                   int32_t h);

#endif // DISPLAY_SVGA_SVGAXINT_H
