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

#include "core/MksServices.h"
#include "display/DGASearch.h"
#include "display/XHeaders.h"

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
   bool dga;       // direct video usable
   bool dgaAccel;  // its accelerated requests usable
   bool dgaPixmap; // its pixmap usable (never with DGA 1)
   int32_t dgaEventBase, dgaErrorBase;
   int32_t dgaMajor, dgaMinor;
   bool dgaOn; // direct graphics on
   uint32_t fbAddress, fbSize, fbBankSize, fbPitch;
   uint32_t fbWidth, fbHeight; // DGA 2
   int32_t fbOffset;           // of the visible screen in the mapping; -1 until found
   uint8_t *fbMapping;         // inside the machine's low window
   int32_t savedScreenSaver[4];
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
/* The way out of a fatal signal or a panic: the program's connection may be
 * inside a request that waits for its reply, so nothing waits on it again;
 * the display is then as lost, without the lost connection's messages. */
void XInfo_GiveUpConnection(void);

/* Chooses and sets the host mode for a full-screen guest of width x
 * height (doIt and "gui.fullScreenResize" both set, else nothing):
 * TRUE when no switch was needed or it succeeded. */
bool XInfo_SetResolution(int width, int height, int originX, int originY, bool doIt);
/* Back to the mode that was in force at power-on. */
void XInfo_RestoreResolution(void);

/*
 * Direct graphics, through DGA 1 or DGA 2 by the server's version.
 * GrabServer grabs the server and waits, asking the question (key, text)
 * each time, while another client has direct graphics on.  On takes the
 * screen (with the keyboard and mouse when directInput, DGA 1 only) and
 * ungrabs the server unless keepGrab; false with a message appended.  Off
 * gives the screen back and ungrabs when asked.  IsOn: another client (or
 * this one) has direct graphics on.
 */
void XInfo_DGAGrabServer(const char *key, const char *text);
bool XInfo_DGAOn(bool directInput, bool keepGrab);
void XInfo_DGAOff(bool ungrab);
bool XInfo_DGAIsOn(void);
/* Waits until the server drew everything: the DGA 2 sync while DGA 2
 * direct graphics is on, else XSync. */
void XInfo_DGASync(void);

/* The virtual-terminal checks the frame-buffer search relies on: check
 * (and adopt as the home terminal) terminal n, or the active one for n
 * below 0; the home terminal's number.  Without hooks every terminal
 * counts as valid and the home terminal as unknown (0). */
struct XInfoVTHooks {
   bool (*checkState)(int32_t n);
   int32_t (*homeVT)(void);
};
void XInfo_SetVTHooks(const XInfoVTHooks *hooks);

/* Catches the X errors on the display of the requests between Begin and End (End
 * syncs); End answers whether one came and its text. */
void XInfo_TrapBegin(void);
bool XInfo_TrapEnd(char *text, size_t size);

#endif // DISPLAY_XINFO_H
