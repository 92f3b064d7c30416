/*
 * VGAText.cpp --
 *
 *    The text screen of the VGA memory as plain text.
 */
#include "display/vga/VGAText.h"

#include <cstring>

#include "display/vga/VGAShared.h"

// Copies the characters of the text screen row by row into out, reading the geometry from a local
// copy of the block.
int
VGA_TextScreen(const uint8_t *vgaMemory, const uint8_t *block, char *out, int outSize)
{
   if (vgaMemory == nullptr || block == nullptr || out == nullptr || outSize <= 0) {
      return -1;
   }
   out[0] = 0;
   VGAShared b;
   memcpy(&b, block, sizeof b);
   uint32_t c = b.bytesPerClock;
   if ((b.at[16] & 0x01) || c == 0 || b.lineOffset == 0 || b.width < c || b.height == 0) {
      return -1;
   }
   uint32_t cols = b.width / c;
   uint32_t base = (uint32_t)b.startAddress * c;
   int n = 0;
   for (uint32_t row = 0; row < b.height; row++) {
      if (row > 0) {
         if (n + 1 >= outSize) {
            break;
         }
         out[n++] = '\n';
      }
      int end = n; // just past the last non-blank of the row
      for (uint32_t col = 0; col < cols && n + 1 < outSize; col++) {
         // The offset within plane 0 wraps at 64 KB, so a screen that starts near the top goes on
         // at 0.
         uint8_t ch = vgaMemory[(base + row * b.lineOffset + col * c) & 0xFFFF];
         char t = (ch >= 0x20 && ch < 0x7F) ? (char)ch : ' ';
         out[n++] = t;
         if (t != ' ') {
            end = n;
         }
      }
      // Going back to end drops the trailing blanks: "AB" and 78 blanks move n by 2, not by 80.
      n = end;
   }
   out[n] = 0;
   return n;
}
