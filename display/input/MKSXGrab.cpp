/*
 * MKSXGrab.cpp --
 *
 *    The X grab of keyboard and pointer and its release, each a set of
 *    steps carried out at once and retried from the 100 ms poll: the lock
 *    that keeps two machines on one display from grabbing at once (a
 *    root-window property), the pointer and keyboard grabs, the server
 *    state a grab changes and gives back (pointer acceleration,
 *    auto-repeat, LEDs, the modifier mapping), and the X part's set-up.
 */
#include "display/input/MKSXInt.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/GuiServices.h"
#include "core/Main.h"
#include "display/GuiWindow.h"
#include "display/MKSInt.h"
#include "display/XInfo.h"
#include "display/input/MKSKeys.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

// State of the input shared by both files: the grabbed flag, the reference point of the pointer,
// and the view and visible boxes.
MKSInput mksInput;
// Null when running without a display or before MKSX_Init, so entry points test it before use.
MKSX *mksx;

namespace {

enum {
   // Counted in MKSXGrabStep. At one try per 100 ms poll, a grab is given up after about two
   // seconds.
   GRAB_ATTEMPTS_MAX = 20,
   WARP_MARGIN = 100,
   WARP_MARGIN_SMALL = 1,
   WARP_AREA_MIN = 10,
   ACCEL_GRABBED_THRESHOLD = 1000,
   MOD_ROWS = 8,
   MOD_ROW_LOCK = LockMapIndex,
   MOD_ROW_MOD2 = Mod2MapIndex,
   KEY_VECTOR_BYTES = 32,
   RESTORE_BUSY_TRIES = 5,
};

// Pointer motion is missing on purpose: it is selected only by the pointer grab, so motion over
// the windows does not arrive here while ungrabbed.
const long kVMWindowEvents = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                             EnterWindowMask | LeaveWindowMask | StructureNotifyMask |
                             FocusChangeMask;
const long kViewWindowEvents = kVMWindowEvents & ~FocusChangeMask;
const long kGrabbedPointerEvents = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;

const char kReleaseText[] = "To release cursor, press Control-Alt-Escape.";
const char kReleaseShiftText[] = "To release cursor, press Control-Shift-Alt-Escape.";


// Null either when there is no X part or when the connection is gone; callers treat both alike.
Display *
MKSXDisplay(void)
{
   return mksx != nullptr ? XInfo_Display() : nullptr;
}


// Reads a key's bit in the 32-byte vector of XQueryKeymap, lowest bit first. Keycode 77 is byte 9,
// bit 5.
bool
MKSXKeyBit(const char *vector, int keycode)
{
   return (vector[keycode / 8] >> (keycode % 8)) & 1;
}


void
MKSXFlipKeyBit(char *vector, int keycode)
{
   vector[keycode / 8] ^= (char)(1 << (keycode % 8));
}


// What MKSXFakeKey hands to the queue search: the stroke it faked, the serial of that request, and
// optionally a key vector to be corrected by real strokes found on the way.
struct MKSXKeyWait {
   int keycode;
   bool down;
   unsigned long serial;
   char *keyVector;
   bool found;
};


// Called by XCheckIfEvent for queued events in order; True takes the event off the queue. Once the
// faked stroke is found it refuses everything, which ends the caller's loop. It must not call Xlib
// itself, as Xlib runs it with the display locked.
int
MKSXKeyEventPredicate(Display *, XEvent *ev, XPointer arg)
{
   MKSXKeyWait *w = reinterpret_cast<MKSXKeyWait *>(arg);
   if (w->found || (ev->type != KeyPress && ev->type != KeyRelease) ||
       (int)ev->xkey.keycode != w->keycode) {
      return False;
   }
   // An event with an earlier serial was generated before the fake request, so it cannot be its
   // result.
   if (ev->xkey.serial >= w->serial) {
      w->found = (ev->type == KeyPress) == w->down;
      return True;
   }
   // Someone else's stroke of the key: it stays queued, but its state counts.
   if (w->keyVector != nullptr && MKSXKeyBit(w->keyVector, w->keycode) != (ev->type == KeyPress)) {
      MKSXFlipKeyBit(w->keyVector, w->keycode);
   }
   return False;
}


void
MKSXFakeKey(int keycode, bool down, bool wait, char *keyVector)
{
   Display *d = MKSXDisplay();
   // NextRequest must be evaluated before XTestFakeKeyEvent, so that it names that request.
   MKSXKeyWait w = {keycode, down, NextRequest(d), keyVector, false};
   XTestFakeKeyEvent(d, (unsigned)keycode, down, CurrentTime);
   if (!wait) {
      return;
   }
   // After the round trip the faked event is already in the local queue, so the search need not
   // block.
   XSync(d, False);
   XEvent ev;
   bool removed = false;
   // The faked stroke must not stay queued, or MKS_HandleXEvent would later treat it as the
   // user's.
   while (XCheckIfEvent(d, &ev, MKSXKeyEventPredicate, reinterpret_cast<XPointer>(&w))) {
      removed = true;
   }
   if (!removed) {
      Log("MKS could not find key event for 0x%02x %s\n", keycode, down ? "down" : "up");
   }
}


// Fakes strokes for one modifier's keys until current agrees with target. The rows lie one after
// another in modifiermap: with 4 keys per modifier, row 4 is entries 16 to 19, and a keycode of 0
// marks an unused entry. Without XTEST nothing can be faked and the keys stay as they are.
void
MKSXSyncModifierRow(int row, const XModifierKeymap *map, char *current, const char *target,
                    char *keyVector)
{
   if (!xinfo.xtest) {
      return;
   }
   for (int i = 0; i < map->max_keypermod; i++) {
      int keycode = map->modifiermap[row * map->max_keypermod + i];
      if (keycode != 0 && MKSXKeyBit(current, keycode) != MKSXKeyBit(target, keycode)) {
         MKSXFakeKey(keycode, MKSXKeyBit(target, keycode), true, keyVector);
         // Recorded at once, since a key may be listed more than once and must not be faked twice.
         MKSXFlipKeyBit(current, keycode);
      }
   }
}


/* Without XKB the lock keys toggle on press, so they are not pressed
 * again after a mapping change. */
bool
MKSXRowSkippedOnRepress(int row)
{
   if (xinfo.xkb) {
      return false;
   }
   return row == MOD_ROW_LOCK || (xinfo.xfree86 && row == MOD_ROW_MOD2);
}


/* TRUE when finished (installed or given up), FALSE when the server was busy. */
bool
MKSXSetModifierMapping(XModifierKeymap *map)
{
   Display *d = MKSXDisplay();
   // current follows the server's state as keys are faked, start is the state to come back to, and
   // released is the all-up target.
   char current[KEY_VECTOR_BYTES], start[KEY_VECTOR_BYTES], released[KEY_VECTOR_BYTES];
   XQueryKeymap(d, current);
   memcpy(start, current, sizeof start);
   memset(released, 0, sizeof released);

   XModifierKeymap *present = XGetModifierMapping(d);
   // The server answers MappingBusy while a key of the old or the new mapping is down, so the keys
   // of both have to come up first.
   for (const XModifierKeymap *m : {static_cast<const XModifierKeymap *>(present),
                                    static_cast<const XModifierKeymap *>(map)}) {
      for (int row = 0; m != nullptr && row < MOD_ROWS; row++) {
         // A stroke of the user's seen meanwhile changes the state to come back to.
         MKSXSyncModifierRow(row, m, current, released, start);
      }
   }
   int answer = XSetModifierMapping(d, map);
   // Only a busy server is worth another try. An outright failure counts as finished, or the poll
   // would repeat it for good.
   bool finished = answer != MappingBusy;
   if (answer != MappingSuccess && answer != MappingBusy) {
      Log("MKS set modifier mapping failed: %d, giving up\n", answer);
   }
   // The keys go back to their former state whether or not the mapping was accepted, so that a
   // retry starts from what the user really holds down.
   for (const XModifierKeymap *m : {static_cast<const XModifierKeymap *>(present),
                                    static_cast<const XModifierKeymap *>(map)}) {
      for (int row = 0; m != nullptr && row < MOD_ROWS; row++) {
         if (!MKSXRowSkippedOnRepress(row)) {
            MKSXSyncModifierRow(row, m, current, start, nullptr);
         }
      }
   }
   if (present != nullptr) {
      XFreeModifiermap(present);
   }
   return finished;
}


/* Without XKB: the lock keys as they were at grab. */
void
MKSXSyncLockKeys(void)
{
   if (xinfo.xkb || mksx->savedModmap == nullptr) {
      return;
   }
   char current[KEY_VECTOR_BYTES];
   XQueryKeymap(MKSXDisplay(), current);
   // Uses the original mapping because the lock keys can only be found in it. The caller must
   // therefore free savedModmap after this call, not before.
   MKSXSyncModifierRow(MOD_ROW_LOCK, mksx->savedModmap, current, mksx->grabKeys, nullptr);
   if (xinfo.xfree86) {
      MKSXSyncModifierRow(MOD_ROW_MOD2, mksx->savedModmap, current, mksx->grabKeys, nullptr);
   }
}


// The order is that of the guest's LED bits, so index i serves for the atom, the saved indicator
// and the bit alike.
Atom
MKSXIndicatorAtom(int i)
{
   const Atom atoms[3] = {xinfo.scrollLockAtom, xinfo.numLockAtom, xinfo.capsLockAtom};
   return atoms[i];
}


void
MKSXSaveLeds(void)
{
   Display *d = MKSXDisplay();
   MKSXLeds &s = mksx->savedLeds;
   if (xinfo.xkb) {
      for (int i = 0; i < 3; i++) {
         MKSXLedIndicator &ind = s.indicator[i];
         int index = 0, state = 0;
         int real = False;
         // An indicator the server does not have stays unknown, and setting and restoring skip it.
         ind.known = MKSXIndicatorAtom(i) != None &&
                     XkbGetNamedIndicator(d, MKSXIndicatorAtom(i), &index, &state, &ind.map, &real);
         if (!ind.known) {
            continue;
         }
         ind.state = (bool)(state != 0);
         ind.savedFlags = ind.map.flags;
         // The indicator stops following the keyboard while the guest drives it.
         XkbIndicatorMapRec mine = ind.map;
         mine.flags = XkbIM_NoAutomatic;
         // Installs only the map: the first False leaves the state alone and the last one forbids
         // creating a new indicator.
         XkbSetNamedIndicator(d, MKSXIndicatorAtom(i), False, False, False, &mine);
      }
   } else if (xinfo.xfree86) {
      XKeyboardState ks;
      XGetKeyboardControl(d, &ks);
      s.coreMask = ks.led_mask;
   }
}


void
MKSXRestoreLeds(Display *d)
{
   MKSXLeds &s = mksx->savedLeds;
   if (xinfo.xkb) {
      for (int i = 0; i < 3; i++) {
         MKSXLedIndicator &ind = s.indicator[i];
         if (!ind.known) {
            continue;
         }
         // Only an indicator that was not automatic gets its old state back. An automatic one is
         // switched off here and follows the keyboard again once its map is reinstalled below.
         bool state = (ind.savedFlags & XkbIM_NoAutomatic) != 0 && ind.state;
         XkbSetNamedIndicator(d, MKSXIndicatorAtom(i), True, state, False, nullptr);
         XkbIndicatorMapRec map = ind.map;
         map.flags = (unsigned char)ind.savedFlags;
         XkbSetNamedIndicator(d, MKSXIndicatorAtom(i), False, False, False, &map);
         // Marks the saved copy as used, so a second restore does nothing for this indicator.
         ind.known = false;
      }
   } else if (xinfo.xfree86) {
      for (int led = 1; led <= 3; led++) {
         XKeyboardControl kc;
         kc.led = led;
         kc.led_mode = (s.coreMask >> (led - 1)) & 1 ? LedModeOn : LedModeOff;
         XChangeKeyboardControl(d, KBLed | KBLedMode, &kc);
      }
   }
}


void
MKSXGrabFailed(void)
{
   // Must be read first, since MKSX_Ungrab clears lockPending and with it the reason for the
   // failure.
   bool lockWasPending = mksx->lockPending;
   // The second argument blocks grabs by motion; otherwise the pointer's next entry could start
   // the same failing grab again.
   MKSX_Ungrab(false, true);
   if (!lockWasPending) {
      Msg_Post(MSG_ERROR, "msg.mks.grabFail",
               "Failed to grab keyboard and mouse input from the X server.\n");
      return;
   }
   int answer =
      Msg_Question(Msg_YesNoButtons, "msg.mks.lockFail",
                   "Failed to acquire lock to grab keyboard and mouse input.\n"
                   "This may be because another virtual machine crashed or is hung.\n\n"
                   "You can override the lock, but this may currupt some of the X server state,\n"
                   "such as keyboard autorepeat settings and the modifier mapping.\n\n"
                   "Do you want to override the lock?\n");
   if (answer == 0) {
      // Overriding only marks the lock as free. It does not grab; the next attempt takes the lock
      // in the usual way.
      MKSXUnlock(MKSXDisplay());
   }
}


void
MKSXGrabPointerStep(Display *d)
{
   // Kept so that MKSXCrossing can tell a leave that follows this grab from an older one still
   // queued.
   mksx->pointerGrabSerial = NextRequest(d);
   Cursor cursor = *MKS_Prefs()->showCursor ? None : xinfo.invisibleCursor;
   int r = XGrabPointer(d, mksx->grabWindow, False, kGrabbedPointerEvents, GrabModeAsync,
                        GrabModeAsync, None, cursor, CurrentTime);
   if (r == GrabSuccess) {
      mksx->pointerGrabPending = false;
      // The user's settings are read after the grab has succeeded and before they are changed;
      // pointerSaved tells the release that there is something to put back.
      XGetPointerControl(d, &mksx->savedAccelNum, &mksx->savedAccelDen, &mksx->savedThreshold);
      mksx->pointerSaved = true;
      // An acceleration of 1/1 makes movement linear, so the deltas sent to the guest are not
      // already sped up by the X server.
      XChangePointerControl(d, True, True, 1, 1, ACCEL_GRABBED_THRESHOLD);
   } else if (r != AlreadyGrabbed) {
      Log("MKS pointer grab failed: %d\n", r);
   }
}


void
MKSXGrabKeyboardStep(Display *d)
{
   int r = XGrabKeyboard(d, mksx->grabWindow, False, GrabModeAsync, GrabModeAsync, CurrentTime);
   if (r == GrabSuccess) {
      mksx->keyboardGrabPending = false;
      XGetKeyboardControl(d, &mksx->savedKeyboard);
      mksx->keyboardSaved = true;
      // Auto-repeat is changed only if the user had it on, and MKSXRestoreControls makes the same
      // test before turning it on again.
      if (mksx->savedKeyboard.global_auto_repeat == AutoRepeatModeOn) {
         XKeyboardControl kc;
         kc.auto_repeat_mode = AutoRepeatModeOff;
         XChangeKeyboardControl(d, KBAutoRepeatMode, &kc);
      }
   } else if (r != AlreadyGrabbed) {
      Log("MKS keyboard grab failed: %d\n", r);
   }
}


void
MKSXModmapStep(Display *d)
{
   // The mapping is saved only once. A busy server brings control back here, and the first copy
   // must survive the retries.
   if (mksx->savedModmap == nullptr) {
      mksx->savedModmap = XGetModifierMapping(d);
      if (mksx->savedModmap == nullptr) {
         Log("MKS failed to get modifier mapping\n");
         // Without a copy to restore, the mapping is left untouched and the step counts as done.
         mksx->modmapPending = false;
         return;
      }
      if (!xinfo.xkb) {
         // The key state at grab time is what MKSXSyncLockKeys later brings the lock keys back to.
         XQueryKeymap(d, mksx->grabKeys);
      }
   }
   // While the server is busy modmapPending stays set and the next poll tries again. These tries
   // do not count towards GRAB_ATTEMPTS_MAX.
   if (MKSXSetModifierMapping(xinfo.emptyModmap)) {
      mksx->modmapPending = false;
   }
}


/* Auto-repeat and acceleration come back the moment the release begins. */
void
MKSXRestoreControls(Display *d)
{
   // The saved flags make this safe to repeat: each setting is put back once and only if the grab
   // changed it. The display is a parameter because MKSX_RestoreServerState passes another
   // connection.
   if (mksx->pointerSaved) {
      XChangePointerControl(d, True, True, mksx->savedAccelNum, mksx->savedAccelDen,
                            mksx->savedThreshold);
      mksx->pointerSaved = false;
   }
   if (mksx->keyboardSaved) {
      if (mksx->savedKeyboard.global_auto_repeat == AutoRepeatModeOn) {
         XKeyboardControl kc;
         kc.auto_repeat_mode = AutoRepeatModeOn;
         XChangeKeyboardControl(d, KBAutoRepeatMode, &kc);
      }
      mksx->keyboardSaved = false;
   }
}


/* Adds the events to what the client selects on the widget's window. */
void
MKSXSelect(Widget w, long events)
{
   if (w == nullptr || !XtIsRealized(w)) {
      return;
   }
   /* Straight to the server: handlers of the toolkit's would hand the
    * widget events that are the front end's alone. */
   XWindowAttributes a;
   if (XGetWindowAttributes(XtDisplay(w), XtWindow(w), &a)) {
      // XSelectInput replaces the client's whole mask, so the events already selected have to be
      // included or the toolkit would lose them.
      XSelectInput(XtDisplay(w), XtWindow(w), a.your_event_mask | events);
   }
}

} // namespace


bool
MKSX_Init(void)
{
   Display *d = XInfo_Display();
   if (d == nullptr) {
      return true; // headless: no X part, every event goes to the toolkit
   }
   // The zero fill matters: it leaves the pending flags clear, the pointers null and the windows
   // None.
   mksx = static_cast<MKSX *>(calloc(1, sizeof *mksx));
   if (mksx == nullptr) {
      Msg_Append("msg.mksX.noMem", "Cannot allocate memory for X mouse-keyboard-screen control.\n");
      return false;
   }
   int width = xinfo.rootAttributes.width, height = xinfo.rootAttributes.height;
   int margin = WARP_MARGIN;
   // A margin of 100 is kept only if at least 100 pixels remain between the margins. A width of
   // 300 just passes; 299 leaves 99 and falls back to a margin of 1.
   if (width - 2 * margin < WARP_MARGIN || height - 2 * margin < WARP_MARGIN) {
      margin = WARP_MARGIN_SMALL;
   }
   // With a margin of 1 a side of 12 leaves exactly 10, hence the 12x12 in the message.
   if (width - 2 * margin < WARP_AREA_MIN || height - 2 * margin < WARP_AREA_MIN) {
      Msg_Append("msg.mks.displayTooSmall", "X display too small (must be at least 12x12).\n");
      free(mksx);
      mksx = nullptr;
      return false;
   }
   // The box holds left, top, right and bottom in root coordinates. For 1024x768 it is 100, 100,
   // 924, 668; a motion outside it makes MKSXMotion warp the pointer, before the screen's edge can
   // stop it.
   mksx->warpBox[0] = mksx->warpBox[1] = (int16_t)margin;
   mksx->warpBox[2] = (int16_t)(width - margin);
   mksx->warpBox[3] = (int16_t)(height - margin);
   // Atoms are the same for all clients of a server, so each machine that interns this name sees
   // the same lock property.
   mksx->lockAtom = XInternAtom(d, "_OSTREL_LOCK_0", False);
   mksx->cardinalAtom = XInternAtom(d, "CARDINAL", False);
   mksx->clipState = CLIP_NONE;
   if (!xinfo.xkb) {
      if (!xinfo.xtest) {
         Msg_Hint(TRUE, "hint.mks.noXKBorXTEST", MSG_HINT_OK,
                  "Your X server supports neither the XKEYBOARD nor the XTEST extension.  Virtual "
                  "mouse and keyboard emulation requires at least one of these to run well.\n\n"
                  "You may want to change your X server configuration or the X server itself.  If "
                  "you build your own X server, please enable one or both of these extensions.");
      } else {
         Msg_Hint(TRUE, "hint.mks.noXKB", MSG_HINT_OK,
                  "Your X server does not support the XKEYBOARD extension.  The keyboard indicator "
                  "lights will not work correctly without this feature.");
      }
   }
   return true;
}


void
MKSX_Exit(void)
{
   if (mksx != nullptr) {
      free(mksx->clipText);
      free(mksx);
      mksx = nullptr;
   }
}


// The widget must be realized, as only then does it have a window. If there is no view widget,
// MKSXUpdateGeometry takes the whole guest screen as the view.
void
MKSX_SetVMWindow(Widget widget)
{
   if (mksx == nullptr || widget == nullptr || !XtIsRealized(widget)) {
      return;
   }
   mksx->displayWidget = widget;
   mksx->displayWindow = XtWindow(widget);
   MKSXSelect(widget, kVMWindowEvents);
   Widget view = GuiWindow().getVMViewWidget();
   if (view != nullptr && XtIsRealized(view)) {
      mksx->viewWindow = XtWindow(view);
      MKSXSelect(view, kViewWindowEvents);
   }
   MKSXUpdateGeometry();
}


void
MKSXClampToVisible(int32_t *x, int32_t *y)
{
   // The boxes exclude their right and bottom edge, so the last valid position is x1 - 1.
   const MKSBox &v = mksInput.visibleBox;
   *x = *x < v.x0 ? v.x0 : (*x > v.x1 - 1 ? v.x1 - 1 : *x);
   *y = *y < v.y0 ? v.y0 : (*y > v.y1 - 1 ? v.y1 - 1 : *y);
}


/* The box the guest can see: the view clipped to the guest screen. */
void
MKSXRecomputeVisible(void)
{
   const MKSBox &view = mksInput.viewBox;
   MKSBox &vis = mksInput.visibleBox;
   vis.x0 = view.x0 > 0 ? view.x0 : 0;
   vis.y0 = view.y0 > 0 ? view.y0 : 0;
   vis.x1 = view.x1 < mksInput.guestWidth ? view.x1 : mksInput.guestWidth;
   vis.y1 = view.y1 < mksInput.guestHeight ? view.y1 : mksInput.guestHeight;
}


// Refreshes the guest's size and the view box from the server. It runs when a window is set or
// reconfigured and at the start of each grab, before positions are clamped.
void
MKSXUpdateGeometry(void)
{
   Display *d = MKSXDisplay();
   if (d == nullptr || mksx->displayWindow == None) {
      return;
   }
   XWindowAttributes a;
   if (XGetWindowAttributes(d, mksx->displayWindow, &a)) {
      mksInput.guestWidth = a.width;
      mksInput.guestHeight = a.height;
   }
   MKSBox &view = mksInput.viewBox;
   Window child;
   int px = 0, py = 0;
   XWindowAttributes va;
   if (mksx->viewWindow != None && XGetWindowAttributes(d, mksx->viewWindow, &va) &&
       XTranslateCoordinates(d, mksx->displayWindow, mksx->viewWindow, 0, 0, &px, &py, &child)) {
      // The origin of the VM window is translated into the view. If it is scrolled 200 to the
      // left, px is -200, and a view 640 wide shows guest columns 200 to 840. A window placed
      // inside a larger view gives a negative x0, which MKSXRecomputeVisible clips to 0.
      view = {-px, -py, -px + va.width, -py + va.height};
   } else {
      view = {0, 0, mksInput.guestWidth, mksInput.guestHeight};
   }
   MKSXRecomputeVisible();
}


void
MKSX_PowerOn(void)
{
   if (mksx == nullptr) {
      return;
   }
   mksx->focusGrab = Config_GetBoolPtr(FALSE, "gui.focusGrab");
   mksx->directMK = Config_GetBoolPtr(FALSE, "gui.directMK");
   if (xinfo.dgaMajor >= 2) {
      /* DGA 2 direct graphics always brings the keyboard and pointer with it. */
      static bool always = true;
      mksx->directMK = &always;
   }
   // With the default colormap here, MKSXCrossing has nothing to switch until another one is set.
   mksx->vmColormap = xinfo.defaultColormap;
}


void
MKSX_PowerOff(void)
{
   if (mksx == nullptr) {
      return;
   }
   if (mksx->savedModmap != nullptr) {
      XFreeModifiermap(mksx->savedModmap);
      mksx->savedModmap = nullptr;
   }
   mksx->displayWidget = nullptr;
   // With no display window, MKS_Grab and MKSXUpdateGeometry return early and events of the old
   // windows are no longer taken as ours.
   mksx->displayWindow = mksx->viewWindow = None;
}


// Begins a grab where the pointer is now, for callers without an event to take the position from.
// XQueryPointer answers False if the pointer is on another screen, and then no grab begins.
void
MKS_Grab(void)
{
   Display *d = MKSXDisplay();
   if (d == nullptr || mksx->displayWindow == None) {
      return;
   }
   Window root, child;
   int rootX, rootY, winX, winY;
   unsigned int mask;
   if (XQueryPointer(d, mksx->displayWindow, &root, &child, &rootX, &rootY, &winX, &winY, &mask)) {
      MKSXGrab(rootX, rootY, winX, winY);
   }
}


// Takes the pointer's position in root and in VM-window coordinates. The state changes to grabbed
// at once; the server's side follows in MKSXGrabStep, now or from later polls.
void
MKSXGrab(int rootX, int rootY, int winX, int winY)
{
   if (mksInput.grabbed || MKSXDisplay() == nullptr) {
      return;
   }
   const MKSPrefs *p = MKS_Prefs();
   if (*p->autoRaise) {
      GuiWindow().raiseWindows();
   }
   MKSXUpdateGeometry();
   mksInput.grabbed = true;
   mksx->grabAttempts = 0;
   mksInput.refX = rootX;
   mksInput.refY = rootY;
   mksInput.guestPointerX = winX;
   mksInput.guestPointerY = winY;
   MKSXClampToVisible(&mksInput.guestPointerX, &mksInput.guestPointerY);
   // Until the guest's pointer is tracked again, MKSPointerMotion passes motion on without testing
   // edges.
   mksInput.tracking = false;
   mksx->grabWindow = MKSXIsFullScreenSVGA() ? xinfo.root : mksx->displayWindow;

   // Each grab step cancels the release step still pending for it.
   mksx->lockPending = !mksx->unlockPending;
   mksx->unlockPending = false;
   mksx->pointerGrabPending = !mksx->pointerUngrabPending;
   mksx->pointerUngrabPending = false;
   mksx->keyboardGrabPending = !mksx->keyboardUngrabPending;
   mksx->keyboardUngrabPending = false;
   // Always pending, unlike the others, because MKSX_Ungrab restores the LEDs immediately and
   // leaves no release step to cancel.
   mksx->ledsPending = true;
   mksx->modmapPending = !mksx->modmapRestorePending;
   mksx->modmapRestorePending = false;
   if (VM *vm = MKS_GetVM()) {
      MainSetGrabbed(vm, TRUE);
   }
   MKSXGrabStep();
   // setStatusText hands back the previous text, which is ours to free. It is kept so that the
   // release can show it again.
   free(mksInput.savedStatusText);
   mksInput.savedStatusText =
      Gui().setStatusText(*p->controlShiftAlt ? kReleaseShiftText : kReleaseText);
}


// Carries out whatever is still pending and can be called again at any time. The order is fixed:
// lock, pointer, keyboard, then LEDs and modifier mapping, so that nothing on the server is
// changed before the lock is held.
void
MKSXGrabStep(void)
{
   Display *d = MKSXDisplay();
   if (d == nullptr || !mksInput.grabbed) {
      return;
   }
   if (mksx->pointerGrabPending || mksx->keyboardGrabPending) {
      // Waiting for the lock counts too, since the pointer or keyboard grab normally stays pending
      // behind it.
      if (++mksx->grabAttempts > GRAB_ATTEMPTS_MAX) {
         MKSXGrabFailed();
         return;
      }
   }
   if (mksx->lockPending) {
      if (!MKSXLock()) {
         return;
      }
      mksx->lockPending = false;
   }
   if (mksx->pointerGrabPending) {
      MKSXGrabPointerStep(d);
   }
   if (mksx->keyboardGrabPending && !mksx->pointerGrabPending) {
      MKSXGrabKeyboardStep(d);
   }
   bool inputGrabbed = !mksx->pointerGrabPending && !mksx->keyboardGrabPending;
   if (mksx->ledsPending && inputGrabbed) {
      // Saving has to come before setting, or the guest's lights would be restored as the user's.
      MKSXSaveLeds();
      MKSXSetLeds(MKS_GetLedBits());
      mksx->ledsPending = false;
   }
   if (mksx->modmapPending && inputGrabbed) {
      MKSXModmapStep(d);
   }
   XFlush(d);
}


// Ends a grab and undoes its steps. With wait it returns only when mapping, pointer and keyboard
// are given back; otherwise the poll finishes the work. noMotionGrab is remembered even if nothing
// was grabbed, and it keeps the pointer's entry from starting a new grab.
void
MKSX_Ungrab(bool wait, bool noMotionGrab)
{
   Display *d = MKSXDisplay();
   mksInput.noMotionGrab = noMotionGrab;
   if (d == nullptr) {
      mksInput.grabbed = false;
      return;
   }
   if (mksInput.grabbed) {
      // Done while still grabbed: afterwards MKSXKeyEvent drops the user's key releases, and keys
      // would stay down in the guest.
      MKSKB_ReleaseAll();
      mksInput.grabbed = false;
      // A warp left pending would keep MKSXWarpToCentre from warping in the next grab and could
      // move that grab's reference point.
      mksx->warpPending = false;
      if (VM *vm = MKS_GetVM()) {
         MainSetGrabbed(vm, FALSE);
      }
      // Each release step cancels the grab step still pending for it.
      mksx->unlockPending = !mksx->lockPending;
      mksx->lockPending = false;
      mksx->pointerUngrabPending = !mksx->pointerGrabPending;
      mksx->pointerGrabPending = false;
      mksx->keyboardUngrabPending = !mksx->keyboardGrabPending;
      mksx->keyboardGrabPending = false;
      MKSXRestoreControls(d);
      // If the LEDs are still pending they were neither saved nor changed, and there is nothing to
      // restore.
      if (!mksx->ledsPending) {
         MKSXRestoreLeds(d);
      }
      mksx->ledsPending = false;
      // Still pending means that the empty mapping was not installed, so the saved copy is just
      // dropped. Otherwise it has to be put back, which may take several tries.
      if (mksx->modmapPending) {
         mksx->modmapPending = false;
         if (mksx->savedModmap != nullptr) {
            XFreeModifiermap(mksx->savedModmap);
            mksx->savedModmap = nullptr;
         }
      } else {
         mksx->modmapRestorePending = mksx->savedModmap != nullptr;
      }
      XWindowAttributes a;
      if (mksx->displayWindow != None && XGetWindowAttributes(d, mksx->displayWindow, &a) &&
          a.map_state == IsViewable) {
         int x, y;
         // If the guest pointer's position is known and recent, the real pointer appears there, or
         // just outside the view if motion caused the release. Otherwise it goes to the middle of
         // the view: 520 for columns 200 to 840.
         if (mksInput.tracking && mksInput.unreadMotion <= 10) {
            x = mksInput.guestPointerX;
            y = mksInput.guestPointerY;
         } else {
            x = (mksInput.viewBox.x0 + mksInput.viewBox.x1) / 2;
            y = (mksInput.viewBox.y0 + mksInput.viewBox.y1) / 2;
         }
         XWarpPointer(d, None, mksx->displayWindow, 0, 0, 0, 0, x, y);
      }
      mksInput.guestPointerX = mksInput.guestPointerY = MKS_NO_POINTER;
      mksInput.tracking = false;
      if (mksInput.savedStatusText != nullptr) {
         // The text returned here is the release hint that MKSXGrab set, which is no longer
         // needed.
         free(Gui().setStatusText(mksInput.savedStatusText));
         free(mksInput.savedStatusText);
         mksInput.savedStatusText = nullptr;
      }
   }
   // At least one attempt is made in either case; with wait it is repeated every second while the
   // server is busy.
   for (;;) {
      MKSXUngrabStep();
      if (!wait || !MKSXReleasePending()) {
         break;
      }
      Warning("Waiting to release mouse and keyboard.\n");
      sleep(1);
   }
}


// The lock is not included, because MKSXUngrabStep gives it up in the same pass in which the last
// of these is finished.
bool
MKSXReleasePending(void)
{
   return mksx != nullptr &&
          (mksx->modmapRestorePending || mksx->pointerUngrabPending || mksx->keyboardUngrabPending);
}


// Undoes a grab in reverse, each step waiting for the one before: mapping, keyboard, pointer,
// lock. It does nothing during a grab, whose start has already cancelled these steps.
void
MKSXUngrabStep(void)
{
   Display *d = MKSXDisplay();
   if (mksx == nullptr || mksInput.grabbed) {
      return;
   }
   if (d == nullptr) {
      // The server is gone, and with it everything a grab changed there.
      mksx->modmapRestorePending = mksx->keyboardUngrabPending = false;
      mksx->pointerUngrabPending = mksx->unlockPending = false;
      return;
   }
   // The mapping goes back while the keyboard is still grabbed, so the strokes faked for it come
   // to this program and not to the window with the focus.
   if (mksx->modmapRestorePending && MKSXSetModifierMapping(mksx->savedModmap)) {
      MKSXSyncLockKeys();
      XFreeModifiermap(mksx->savedModmap);
      mksx->savedModmap = nullptr;
      mksx->modmapRestorePending = false;
   }
   if (mksx->keyboardUngrabPending && !mksx->modmapRestorePending) {
      XUngrabKeyboard(d, CurrentTime);
      XSync(d, False);
      XEvent ev;
      // Strokes left over from the grab are thrown away. Handled later, they could reach the
      // toolkit, or a press could begin a new grab.
      while (XCheckMaskEvent(d, KeyPressMask | KeyReleaseMask, &ev)) {
      }
      mksx->keyboardUngrabPending = false;
   }
   if (mksx->pointerUngrabPending && !mksx->keyboardUngrabPending && !mksx->modmapRestorePending) {
      XUngrabPointer(d, CurrentTime);
      mksx->pointerUngrabPending = false;
   }
   // The lock goes last, so another machine cannot save this grab's settings as if they were the
   // user's.
   if (mksx->unlockPending && !mksx->pointerUngrabPending && !mksx->keyboardUngrabPending) {
      MKSXUnlock(d);
      mksx->unlockPending = false;
   }
   XFlush(d);
}


// Takes the lock if it is free and returns whether that worked. A missing or malformed property
// counts as free and is overwritten; only a well-formed value of 1 means held.
bool
MKSXLock(void)
{
   Display *d = MKSXDisplay();
   Window root = RootWindow(d, DefaultScreen(d));
   bool held = false;
   // Reading and then writing must not be interrupted, or two machines could both find the lock
   // free. The grabbed server serves no other client in between.
   XGrabServer(d);
   Atom type = None;
   int format = 0;
   unsigned long items = 0, left = 0;
   unsigned char *data = nullptr;
   if (XGetWindowProperty(d, root, mksx->lockAtom, 0, 1, False, AnyPropertyType, &type, &format,
                          &items, &left, &data) == Success) {
      if (type != mksx->cardinalAtom) {
         char *name = type != None ? XGetAtomName(d, type) : nullptr;
         Log("MKS lock got type %s\n", name != nullptr ? name : "None");
         if (name != nullptr) {
            XFree(name);
         }
      } else if (format != 32) {
         Log("MKS lock got format %d\n", format);
      } else if (items != 1) {
         Log("MKS lock got %d item(s)\n", (int)items);
      } else if (left != 0) {
         Log("MKS lock got resid %d\n", (int)left);
      } else {
         // Xlib delivers 32-bit format items as an array of long, even where long has 64 bits. The
         // same holds for the value written below.
         long value = *reinterpret_cast<long *>(data);
         if (value == 1) {
            Log("MKS lock already locked\n");
            held = true;
         } else if (value != 0) {
            Log("MKS lock bad value %d\n", (int)value);
         }
      }
      if (data != nullptr) {
         XFree(data);
      }
   }
   if (!held) {
      long one = 1;
      XChangeProperty(d, root, mksx->lockAtom, mksx->cardinalAtom, 32, PropModeReplace,
                      reinterpret_cast<unsigned char *>(&one), 1);
      mksx->lockHeld = true;
   }
   XUngrabServer(d);
   // Without the flush the request to release the server could stay in the buffer and keep all
   // other clients waiting.
   XFlush(d);
   return !held;
}


// Writes 0 instead of deleting the property. It does not check who holds the lock, which
// MKSXGrabFailed relies on to override another's.
void
MKSXUnlock(Display *d)
{
   if (d == nullptr) {
      return;
   }
   long zero = 0;
   XChangeProperty(d, RootWindow(d, DefaultScreen(d)), mksx->lockAtom, mksx->cardinalAtom, 32,
                   PropModeReplace, reinterpret_cast<unsigned char *>(&zero), 1);
   mksx->lockHeld = false;
   XFlush(d);
}


void
MKSXSetLeds(uint32_t bits)
{
   Display *d = MKSXDisplay();
   if (d == nullptr) {
      return;
   }
   // Guest bits: 0 Scroll Lock, 1 Num Lock, 2 Caps Lock.
   if (xinfo.xkb) {
      for (int i = 0; i < 3; i++) {
         const MKSXLedIndicator &ind = mksx->savedLeds.indicator[i];
         bool on = (bits >> i) & 1;
         int index = 0, state = 0;
         // Only lights that differ are changed, so repeated calls with the same bits send no
         // change requests.
         if (ind.known &&
             XkbGetNamedIndicator(d, MKSXIndicatorAtom(i), &index, &state, nullptr, nullptr) &&
             (state != 0) != on) {
            XkbSetNamedIndicator(d, MKSXIndicatorAtom(i), True, on, False, nullptr);
         }
      }
   } else if (xinfo.xfree86) {
      // Core LEDs: 1 Caps Lock, 2 Num Lock, 3 Scroll Lock.
      const int ledOfBit[3] = {3, 2, 1};
      XKeyboardState ks;
      XGetKeyboardControl(d, &ks);
      for (int i = 0; i < 3; i++) {
         int led = ledOfBit[i];
         bool on = (bits >> i) & 1;
         if (((ks.led_mask >> (led - 1)) & 1) != (unsigned long)on) {
            XKeyboardControl kc;
            kc.led = led;
            kc.led_mode = on ? LedModeOn : LedModeOff;
            XChangeKeyboardControl(d, KBLed | KBLedMode, &kc);
         }
      }
   }
}


// Last-moment cleanup when the program is going down: it undoes what a grab or an unfinished
// release has left on the server, without the retries of the poll. With nothing grabbed or pending
// it touches nothing.
void
MKSX_RestoreServerState(Display *own)
{
   if (mksx == nullptr || own == nullptr) {
      return;
   }
   bool active = mksInput.grabbed || MKSXReleasePending() || mksx->unlockPending;
   if (!active) {
      return;
   }
   mksInput.grabbed = false;
   /*
    * The program's own connection may be inside a request that waits for
    * its reply, cut short by the signal that brought us here; a second
    * wait on it would never end.  So the state goes back through a
    * connection of its own, and the grabs end with the program's, shut
    * down at the end (the way out uses it no more).
    */
   Display *d = XOpenDisplay(xinfo.displayName);
   // If no second connection can be opened, the program's own is the only way left, and the grabs
   // are ended explicitly on it.
   if (d == nullptr) {
      d = own;
      XUngrabKeyboard(d, CurrentTime);
      XUngrabPointer(d, CurrentTime);
   }
   MKSXRestoreControls(d);
   if (mksx->savedModmap != nullptr) {
      // No keys are faked here: the program is going, and a busy server
      // only needs the keys that are down to come up.
      for (int i = 0; i < RESTORE_BUSY_TRIES; i++) {
         if (XSetModifierMapping(d, mksx->savedModmap) != MappingBusy) {
            break;
         }
         usleep(100000);
      }
      XFreeModifiermap(mksx->savedModmap);
      mksx->savedModmap = nullptr;
   }
   if (!mksx->ledsPending) {
      MKSXRestoreLeds(d);
   }
   // Tests lockHeld and not a pending flag, so the lock is given back whether the grab was active
   // or already being released.
   if (mksx->lockHeld) {
      MKSXUnlock(d);
   }
   // With all steps cleared, a later poll or a second call finds nothing to do.
   mksx->lockPending = mksx->pointerGrabPending = mksx->keyboardGrabPending = false;
   mksx->ledsPending = mksx->modmapPending = false;
   mksx->unlockPending = mksx->pointerUngrabPending = mksx->keyboardUngrabPending = false;
   mksx->modmapRestorePending = false;
   // Makes sure the server has handled the requests above before the connection is closed or cut.
   XSync(d, False);
   if (d != own) {
      XCloseDisplay(d);
      // The grabs end now, not when the last child process holding the socket has gone.
      shutdown(ConnectionNumber(own), SHUT_RDWR);
   }
}
