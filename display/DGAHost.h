/*
 * DGAHost.h --
 *
 *    The X server's direct-video and video-mode extensions behind two
 *    operations tables: XFree86-DGA (1.x direct video with the frame
 *    buffer mapped from physical memory and the two accelerated requests
 *    this system adds, and the 2.0 modes) and XFree86-VidModeExtension
 *    (the mode lines and the switch between them).  The real tables call
 *    the extensions' client libraries; tests install tables of their own
 *    and never touch physical memory.
 *
 *    Every entry answers false (or a null pointer, or -1) when the server
 *    refused; X errors are caught by the caller around the call.
 */
#ifndef DISPLAY_DGAHOST_H
#define DISPLAY_DGAHOST_H

#include <cstdint>

#include "display/DGASearch.h"
#include "display/XHeaders.h"

/* DGA 1 feature flags (query) and direct-video requests (enable). */
enum : int {
   DGA1_DIRECT_PRESENT = 0x1,
   DGA1_DIRECT_GRAPHICS = 0x2,
   DGA1_DIRECT_KEYBOARD = 0x4,
   DGA1_DIRECT_MOUSE = 0x8,
   DGA1_DIRECT_COLORMAP = 0x200,
   DGA1_ACCEL_REQUESTS = 0x400, // the copy and fill requests below
};

enum { DGA2_MAX_MODES = 64 };

struct DGAHostOps {
   bool (*queryExtension)(Display *d, int *eventBase, int *errorBase);
   bool (*queryVersion)(Display *d, int *major, int *minor);

   /* DGA 1.x. */
   bool (*queryDirectVideo)(Display *d, int screen, int *flags);
   /* Physical start, width in pixels, bank size and memory size in KB. */
   bool (*getVideo)(Display *d, int screen, uint32_t *base, int *width, int *bankSize, int *memKB);
   bool (*directVideo)(Display *d, int screen, int enable);
   bool (*installColormap)(Display *d, int screen, Colormap cmap);
   /* The frame buffer's memory mapped shared for reading and writing;
    * null with *stage 0 (the memory device would not open) or 1 (the
    * mapping failed) and *error the system error. */
   uint8_t *(*mapFrameBuffer)(uint32_t base, uint32_t size, int *stage, int *error);
   void (*unmapFrameBuffer)(uint8_t *mapping, uint32_t size);
   /* Drawn by the server on the direct-video screen with the GC's
    * function, foreground and clip; the drawable is the root window. */
   void (*accelCopyArea)(Display *d, int screen, Drawable root, GC gc, int srcX, int srcY,
                         unsigned width, unsigned height, int dstX, int dstY);
   void (*accelFillRect)(Display *d, int screen, Drawable root, GC gc, int x, int y, unsigned width,
                         unsigned height);

   /* DGA 2.0: up to max modes into modes; the count, or -1. */
   int (*queryModes)(Display *d, int screen, DGAHostMode *modes, int max);
   bool (*openFramebuffer)(Display *d, int screen);
   void (*closeFramebuffer)(Display *d, int screen);
   /* Enters the mode numbered num (0 leaves direct video); *memory is the
    * mode's frame buffer, null when the server gave none. */
   bool (*setMode)(Display *d, int screen, int num, uint8_t **memory);
   /* A colormap of the mode last entered, no entries allocated, installed. */
   void (*installModeColormap)(Display *d, int screen);
   void (*installColormap2)(Display *d, int screen, Colormap cmap);
   void (*setViewport)(Display *d, int screen, int x, int y, int flags);
   void (*selectInput)(Display *d, int screen, long mask);
   void (*fillRectangle)(Display *d, int screen, int x, int y, unsigned width, unsigned height,
                         unsigned long color);
   void (*copyArea)(Display *d, int screen, int srcX, int srcY, unsigned width, unsigned height,
                    int dstX, int dstY);
   void (*sync)(Display *d, int screen);
};

struct VidModeHostOps {
   bool (*queryVersion)(Display *d, int *major, int *minor);
   /* Up to max mode lines of the screen, the one in force first; the
    * count, or -1. */
   int (*getAllModeLines)(Display *d, int screen, XInfoModeLine *lines, int max);
   /* Switches to the line of that index in the last list. */
   bool (*switchToMode)(Display *d, int screen, int index);
   bool (*setViewPort)(Display *d, int screen, int x, int y);
};

/* The tables that talk to the server's extensions. */
extern const DGAHostOps DGAHost_Real;
extern const VidModeHostOps VidModeHost_Real;

/* Installs the tables (copied; null: the real ones) and returns them. */
void DGAHost_Set(const DGAHostOps *dga, const VidModeHostOps *vidMode);
const DGAHostOps &DGAHost(void);
const VidModeHostOps &VidModeHost(void);

#endif // DISPLAY_DGAHOST_H
