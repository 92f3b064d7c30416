/*
 * XInfo.h --
 *
 *    The one record of facts about the X server that the display back
 *    ends, the front end and the user interface read: display, screen,
 *    visual and pixel format, the extensions present, the host video
 *    modes, and a few program-wide X objects.  The display name is known
 *    after XInfo_InitDisplay; everything else after XInfo_Init, which
 *    takes the display from the user interface's top shell.  Without a
 *    top shell (no X display, or no toolkit) the record stays empty,
 *    `display` is null and every power-on goes on headless.
 *
 *    Module-table and power-on entries (XInfo_InitDisplay, XInfo_Init,
 *    XInfo_Exit, XInfo_PowerOn) are declared in core/MksServices.h.
 */
#ifndef DISPLAY_XINFO_H
#define DISPLAY_XINFO_H

#include <cstdint>

#include "display/XHeaders.h"


#include "core/MksServices.h"

struct XInfoModeLine {
   int32_t hsize, vsize;
   uint32_t flags;
};

struct XInfo {
   bool oneTimeFailed;
   char displayName[513];
   Display *display; // null: headless
   int32_t defaultScreen;
   Window defaultRoot;
   int32_t screen;
   Window root;
   XWindowAttributes rootAttributes;
   Visual *visual;
   XVisualInfo visualInfo;
   int32_t pixmapDepth, bitsPerPixel, scanlinePad;
   Colormap defaultColormap;
   bool local;
   XModifierKeymap *emptyModmap;
   Cursor invisibleCursor;
   Atom propAtom, propType;
   int32_t propFormat;
   int32_t savedFBOffset, savedHomeVT;
   bool xfree86;
   int32_t vendorRelease;
   bool xkb;
   int32_t xkbOpcode, xkbEventBase, xkbErrorBase, xkbMajor, xkbMinor;
   Atom scrollLockAtom, numLockAtom, capsLockAtom;
   bool xtest;
   int32_t xtestEventBase, xtestErrorBase, xtestMajor, xtestMinor;
   bool shm;
   bool shmPixmaps;
   int32_t shmMajor, shmMinor;
   bool dga; // direct video: not offered by this build
   int32_t dgaMajor, dgaMinor;
   int32_t fbOffset;
   bool misc;
   bool vidMode; // the server has XFree86-VidModeExtension
   bool fullScreenResize;
   int32_t modeCount, currentMode;
   XInfoModeLine *modeLines;
   bool enlightenmentWorkaround;
   bool lost; // the connection to the server broke
};

/* The record; read-only for its users. */
extern XInfo xinfo;

/* The display connection when one is up and alive, else null. */
Display *XInfo_Display(void);

/* Chooses the host mode for a full-screen guest of width x height:
 * answers TRUE when no switch is needed or it succeeded.  The mode list
 * is the mode in force alone, so nothing switches yet. */
bool XInfo_SetResolution(int width, int height, int originX, int originY, bool doIt);
void XInfo_RestoreResolution(void);

#endif // DISPLAY_XINFO_H
