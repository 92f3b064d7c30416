/*
 * VGA.h --
 *
 *    The user-level VGA device: the shared block "VGA" and the VGA
 *    memory region, the suspend-file group "VGA", and the update tick
 *    that every 10 ms hands what the monitor marked changed to the
 *    display back ends.  Module-table entries (VGA_Init, VGA_Exit) and
 *    the power-on entry (VGA_PowerOn) are declared in core/MksServices.h.
 *
 *    Back ends are static tables of operations, always called in this
 *    order: host adapter, X window, text terminal; empty slots are
 *    skipped.  Slots 0 and 1 take no arguments, every other slot takes
 *    the block first.
 */
#ifndef DISPLAY_VGA_H
#define DISPLAY_VGA_H

#include <cstdint>

#include "core/Device.h"
#include "core/MksServices.h"
#include "display/vga/VGAShared.h"

struct VGABackend {
   bool (*init)(void);                      // 0: program start
   void (*exit)(void);                      // 1: program exit
   bool (*powerOn)(VGAShared *b, VM *vm);   // 2
   void (*powerOff)(VGAShared *b);          // 3
   void (*suspend)(VGAShared *b, bool now); // 4
   void (*resume)(VGAShared *b);            // 5
   /* 6-8: draw a box (plane bytes, row units); FALSE stops the rendering. */
   bool (*drawPlanar)(VGAShared *b, int x0, int y0, int x1, int y1);           // 6
   bool (*drawPacked)(VGAShared *b, int x0, int y0, int x1, int y1);           // 7
   bool (*drawInterleaved)(VGAShared *b, int x0, int y0, int x1, int y1);      // 8
   void (*drawChar)(VGAShared *b, uint8_t ch, uint8_t attr, int col, int row); // 9
   /* 10: negative or off-screen positions mean no cursor. */
   void (*placeCursor)(VGAShared *b, int col, int row); // 10
   bool (*loadColormap)(VGAShared *b);                  // 11: FALSE = retry later
   void (*modeChanged)(VGAShared *b);                   // 12
   void (*tickStart)(VGAShared *b);                     // 13
   void (*tickEnd)(VGAShared *b);                       // 14
};

/* The device record: the Device head, then the block. */
struct VGADevice {
   Device hdr;
   VGAShared *shared;
   uint8_t *memory; // the 256 KB of VGA memory
};

/* The three back ends. */
extern const VGABackend VGAHostAdapter_Backend;
extern const VGABackend VGAX_Backend;
extern const VGABackend VGATerm_Backend;

/* Replaces the back-end list (tests); null restores the built-in three. */
void VGA_SetBackends(const VGABackend *const *list, int count);

/* Marks an area in display pixels as changed (exposures); with drawNow the
 * changed box is rendered at once. */
void VGA_MarkChanged(VGAShared *b, int x0, int y0, int x1, int y1, bool drawNow);
/* The VESA BIOS extension tells the monitor whether a VBE mode is on. */
void VGA_SetVBESVGAOn(VM *vm, bool on);
/* The block of vm's VGA, or null when vm is null or has none. */
VGAShared *VGA_GetShared(VM *vm);

#endif // DISPLAY_VGA_H
