/*
 * VGAX.h --
 *
 *    The VGA X window back end (the VGA device's second back end,
 *    VGAX_Backend in display/vga/VGA.h): the guest's VGA screen in a 740 x 480
 *    drawing area "vga" of the machine view.  Text cells are drawn from
 *    glyph stipples made from the guest's font memory, graphics modes are
 *    converted from VGA memory into an X image (MIT-SHM when the server
 *    has it) and put into the window, and the guest palette becomes X
 *    colours.  Without an X display the back end stays off.
 */
#ifndef DISPLAY_VGAX_H
#define DISPLAY_VGAX_H

#include <cstdint>

#include "display/vga/VGAShared.h"

constexpr int32_t VGAX_WIDTH = 740;
constexpr int32_t VGAX_HEIGHT = 480;

/* A channel conversion: value v of `bits` bits gives ((v * multiplier) >> shift) & mask. */
struct DVGAColorConv {
   uint32_t multiplier;
   uint32_t shift;
   uint32_t mask;
};

void DVGA_MaskToShift(DVGAColorConv *out, uint32_t bits, uint32_t mask);
static inline uint32_t
DVGA_Convert(const DVGAColorConv *c, uint32_t v)
{
   return (uint32_t)(((uint64_t)v * c->multiplier) >> c->shift) & c->mask;
}

/* Shows or hides the "vga" widget (the guest switches between adapters). */
void VGAX_Show(VGAShared *b, bool on);
/* Stores the guest palette (slot 11); always TRUE. */
bool VGAX_StoreColors(VGAShared *b);
/* Whether the main image lives in MIT-SHM (false while powered off). */
bool VGAX_UsesSharedMemory(void);

#endif // DISPLAY_VGAX_H
