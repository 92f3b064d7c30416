/*
 * MKSXInt.h --
 *
 *    Between the units of the X input front end (grab and release, X
 *    events and pointer motion, the guest tools' services) and the core
 *    in display/MKS.cpp: the input state shared by them and the X part's
 *    record.  Not for use outside display/.
 */
#ifndef DISPLAY_INPUT_MKSXINT_H
#define DISPLAY_INPUT_MKSXINT_H

#include <cstdint>

#include "core/VM.h"
#include "display/XHeaders.h"
#include "lib/msg/Common.h"

struct HostMouse;
struct KeyboardDevice;

/* The preferences the front end follows while powered on (live values). */
struct MKSPrefs {
   bool *showCursor, *motionGrab, *autoRaise, *exchangeSelections, *warpCursorOnUngrab;
   bool *constrainCursor, *grabOnKeyPress, *grabOnMouseClick, *syncTime, *controlShiftAlt;
   int32_t *motionUngrabBarrier, *motionScrollBarrier;
   int32_t timeLag;
};

struct MKSBox {
   int32_t x0, y0, x1, y1; // x1, y1 exclusive
};

/* The input half of the front end's module state. */
struct MKSInput {
   bool grabbed;
   int32_t guestPointerX, guestPointerY; // -100: no position
   MKSBox visibleBox, viewBox;
   int32_t guestWidth, guestHeight;
   int32_t unreadMotion;
   bool tracking;
   bool noMotionGrab;
   int32_t refX, refY;
   uint32_t lastButtons;
   bool toolsSeen;
   char *savedStatusText;
};

enum { MKS_NO_POINTER = -100 };

/* Clipboard exchange states. */
enum MKSClipState : int32_t {
   CLIP_NONE = 0,
   CLIP_GUEST_OWNED = 1, // the guest's text is complete, we own PRIMARY with it
   CLIP_HOST_READY = 2,  // the host's PRIMARY text is here for the guest
   CLIP_GUEST_SENDING = 3,
   CLIP_CONVERTING = 4, // asked PRIMARY's owner for its text
};

struct MKSXLedIndicator {
   bool known;
   bool state;
   uint32_t savedFlags;
   XkbIndicatorMapRec map;
};

struct MKSXLeds {
   unsigned long coreMask;
   MKSXLedIndicator indicator[3]; // Scroll Lock, Num Lock, Caps Lock
};

/* The X part's record. */
struct MKSX {
   bool *focusGrab, *directMK;
   Widget displayWidget;
   Window displayWindow, viewWindow, grabWindow;
   bool lockPending, pointerGrabPending, keyboardGrabPending, ledsPending, modmapPending;
   bool unlockPending, pointerUngrabPending, keyboardUngrabPending, modmapRestorePending;
   unsigned long pointerGrabSerial;
   int32_t grabAttempts;
   bool warpPending;
   int16_t warpX, warpY;
   int16_t warpBox[4];
   unsigned long warpSerial;
   XModifierKeymap *savedModmap;
   char grabKeys[32];
   XKeyboardState savedKeyboard;
   bool keyboardSaved, pointerSaved;
   int savedAccelNum, savedAccelDen, savedThreshold;
   bool lockHeld; // we wrote 1 into the lock and have not cleared it
   Atom lockAtom, cardinalAtom;
   bool pointerInside;
   Colormap vmColormap;
   char *clipText;
   int32_t clipLength, clipIndex;
   MKSClipState clipState;
   HostMouse *hostMouse;
   MKSXLeds savedLeds;
   int32_t lastKeycode;
};

extern MKSInput mksInput;
extern MKSX *mksx; // null without an X display

/* From the core (display/MKS.cpp). */
const MKSPrefs *MKS_Prefs(void);
VM *MKS_GetVM(void);
KeyboardDevice *MKS_GetKeyboard(void);
bool MKS_IsPoweredOn(void);
bool MKS_TakesInput(void); // powered on and not released
uint32_t MKS_GetLedBits(void);

/* Grab and release (MKSXGrab.cpp). */
bool MKSX_Init(void);
void MKSX_Exit(void);
void MKSX_PowerOn(void);
void MKSX_PowerOff(void);
void MKS_Grab(void);
void MKSXGrab(int rootX, int rootY, int winX, int winY);
void MKSX_Ungrab(bool wait, bool noMotionGrab);
void MKSXGrabStep(void);
void MKSXUngrabStep(void);
bool MKSXReleasePending(void); // a pointer, keyboard or modifier-map release is left
bool MKSXLock(void);
void MKSXUnlock(Display *d); // through the given connection; none: nothing
void MKSXSetLeds(uint32_t bits);
/* Gives the X server back what a grab took, at once, without waiting on
 * the program's own connection `own`: the abnormal-exit path. */
void MKSX_RestoreServerState(Display *own);
/* Chooses the VM window: input is selected on it and on the view's window. */
void MKSX_SetVMWindow(Widget widget);
void MKSXUpdateGeometry(void);
void MKSXRecomputeVisible(void); // after the view box moved
void MKSXClampToVisible(int32_t *x, int32_t *y);

/* Events and pointer motion (MKSXEvent.cpp). */
bool MKSPointerMotion(int32_t dx, int32_t dy, bool anyButton);

/* The guest tools' services (MKSTools.cpp). */
void MKSToolsSelectionEvent(XEvent *event);
void MKSToolsReset(void);

#endif // DISPLAY_INPUT_MKSXINT_H
