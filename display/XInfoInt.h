/*
 * XInfoInt.h --
 *
 *    Between the units of the X display information module: the X error
 *    trap, the screen-saver save, the frame buffer's place in the
 *    machine's low window, the test pattern of the frame-buffer search,
 *    the root-window property, and the DGA 1 and DGA 2 operations that
 *    XInfo.cpp dispatches to.
 */
#ifndef DISPLAY_XINFOINT_H
#define DISPLAY_XINFOINT_H

#include <cstddef>
#include <cstdint>

#include "display/XInfo.h"

struct VM;

/* Keeps the screen saver off while direct graphics is on. */
void XInfoScreenSaverOff(void);
void XInfoScreenSaverRestore(void);

/* Moves a mapping of size bytes into the machine's low window, where a
 * 32-bit word can name it, and keeps its old range reserved; null when no
 * room.  Back undoes that, putting the mapping at its old address again
 * (for the library or table that made it and will unmap it). */
uint8_t *XInfoIntoWindow(uint8_t *mapping, uint32_t size);
void XInfoOutOfWindow(uint8_t *inWindow, uint8_t *original, uint32_t size);

/* The virtual-terminal hooks (see XInfo.h). */
bool XInfoCheckVT(int32_t n);
int32_t XInfoHomeVT(void);

/* Writes "_OSTREL_0" (fbOffset, home terminal) on the root window. */
void XInfoWriteProperty(void);

/* The full-screen window with the two corner lines that the frame-buffer
 * search looks for, drawn and synced; Remove frees it again. */
struct XInfoPattern {
   Window window;
   GC gc;
   bool cellAllocated;
   unsigned long cell;
};
bool XInfoPattern_Show(XInfoPattern *p, uint32_t width, uint32_t height, uint32_t w, uint32_t h);
void XInfoPattern_Remove(XInfoPattern *p);
/* The saved offset and terminal of the property, when they may be used
 * for a search over range candidate offsets: true sets fbOffset. */
bool XInfoUseSavedOffset(uint64_t range);

/* DGA 1.x (XInfoDGA1.cpp). */
bool XInfoDGA1Query(void);
bool XInfoDGA1FindFBOffset(void);
void XInfoDGA1GrabServer(const char *key, const char *text);
bool XInfoDGA1On(bool withInput, bool keepGrab);
void XInfoDGA1Off(bool ungrab);
bool XInfoDGA1IsOn(void);
/* Releases the mapping (program exit). */
void XInfoDGA1Unmap(void);

/* DGA 2.0 (XInfoDGA2.cpp). */
bool XInfoDGA2Init(void);
bool XInfoDGA2PowerOn(VM *vm);
void XInfoDGA2GrabServer(const char *key, const char *text);
bool XInfoDGA2On(bool withInput, bool keepGrab);
void XInfoDGA2Off(bool ungrab);
bool XInfoDGA2IsOn(void);
bool XInfoDGA2ChooseMode(int width, int height, int depth, int bpp, int originX, int originY);
bool XInfoDGA2FindFBOffset(void);
/* Forgets the modes (program exit). */
void XInfoDGA2Exit(void);

#endif // DISPLAY_XINFOINT_H
