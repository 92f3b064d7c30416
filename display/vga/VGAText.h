/*
 * VGAText.h --
 *
 *    The text screen of a VGA text mode as plain text, for tests and
 *    tools: the characters of plane 0 at the cells the geometry of the
 *    shared block "VGA" describes.
 */
#ifndef DISPLAY_VGATEXT_H
#define DISPLAY_VGATEXT_H

#include <cstdint>

/* vgaMemory: the 256 KB of VGA memory (plane p at p * 0x10000); block:
 * the 1336 bytes of the shared block "VGA".  Writes the rows of the
 * screen separated by '\n' (no '\n' after the last), trailing blanks of
 * each row left out; characters outside printable ASCII become blanks.
 * The text is cut to fit outSize - 1 bytes and always ends with a NUL.
 * Answers the length written, or -1 when the block shows a graphics mode
 * or no valid text geometry (or the arguments are unusable). */
int VGA_TextScreen(const uint8_t *vgaMemory, const uint8_t *block, char *out, int outSize);

#endif // DISPLAY_VGATEXT_H
