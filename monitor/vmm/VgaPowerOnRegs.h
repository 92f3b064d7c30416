/*
 * VgaPowerOnRegs.h --
 *
 *    The VGA register file an adapter starts from (80x25 colour text
 *    timing), as data over the byte offsets of the shared block "VGA",
 *    whose layout both sides declare.  User level loads it at power-on,
 *    the monitor at a processor reset; only the data is shared.
 */
#ifndef MONITOR_VMM_VGAPOWERONREGS_H
#define MONITOR_VMM_VGAPOWERONREGS_H

#include <cstdint>

enum : uint32_t {
   VGA_REGFILE_FIRST = 8, // atAddress
   VGA_REGFILE_END = 852, // startAddress: the register file ends before it
   VGA_CRTC_OFFSET = 49,
   VGA_CRTC_COUNT = 25,
};

struct VgaRegDefault {
   uint16_t offset;
   uint8_t value;
};

/* Bytes that are not zero, outside the CRT controller. */
constexpr VgaRegDefault kVgaPowerOnRegs[] = {
   {10, 1},                                                    // atPELAccessDisable
   {11 + 16, 0x01}, {11 + 18, 0x0F},                           // at[16], at[18]
   {33 + 0, 0x03},  {33 + 1, 0x21},  {33 + 4, 0x06},           // seq[0], seq[1], seq[4]
   {39 + 6, 0x01},  {39 + 8, 0xFF},                            // gr[6], gr[8]
   {845, 0xC7},     {846, 0xFF},     {848, 9},       {849, 9}, // mo, pm, ema, eac
};

constexpr uint8_t kVgaPowerOnCrtc[VGA_CRTC_COUNT] = {
   0x63, 0x4F, 0x52, 0x98, 0x53, 0x18, 0x06, 0x3E, 0x00, 0x40, 0x00, 0x00, 0x00,
   0x00, 0x00, 0x00, 0xE9, 0x2C, 0xDF, 0x28, 0x00, 0xE9, 0xED, 0xC3, 0xFF,
};

/* Loads the register file into a block of the "VGA" layout. */
inline void
VgaLoadPowerOnRegs(uint8_t *block)
{
   for (uint32_t i = VGA_REGFILE_FIRST; i < VGA_REGFILE_END; i++) {
      block[i] = 0;
   }
   for (const VgaRegDefault &r : kVgaPowerOnRegs) {
      block[r.offset] = r.value;
   }
   for (uint32_t i = 0; i < VGA_CRTC_COUNT; i++) {
      block[VGA_CRTC_OFFSET + i] = kVgaPowerOnCrtc[i];
   }
}

#endif // MONITOR_VMM_VGAPOWERONREGS_H
