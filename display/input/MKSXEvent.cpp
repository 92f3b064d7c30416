/*
 * MKSXEvent.cpp --
 *
 *    The X events of the machine's windows: key events to Scancodes for
 *    the guest's keyboard, button and motion events to relative motion
 *    for its PS/2 mouse, the grabs that a key press, a click, the
 *    pointer's entry or the focus begin and the releases that motion or
 *    focus loss cause, warping the grabbed pointer back to the centre,
 *    the absolute pointer of the guest tools and scrolling of the view.
 */
#include "display/input/MKSXInt.h"

#include "devices/input/Keyboard.h"
#include "display/GuiWindow.h"
#include "display/MKS.h"
#include "display/XInfo.h"
#include "display/input/MKSKeys.h"
#include "display/input/XKeymap.h"
#include "lib/msg/Log.h"

namespace {

enum : uint32_t {
   BUTTON_LEFT = Button1Mask,
   BUTTON_MIDDLE = Button2Mask,
   BUTTON_RIGHT = Button3Mask,
   BUTTONS_ANY = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask,
};

enum {
   // Used in place of motionUngrabBarrier while a button is held. X coordinates are 16 bits wide,
   // so a drag does not get this far past the edge and the grab survives it.
   BARRIER_NEVER = 100000,
   // Once more motions than this have been counted, the stored guest pointer position is taken as
   // too old to judge edges by.
   UNREAD_MOTION_LIMIT = 10,
   /* An XFree86 server without XKB reports its Num Lock key as a lock
    * key: a press on one stroke and the release on the next. */
   XFREE86_NUMLOCK_KEYCODE = 77,
};


bool
MKSXNumLockQuirk(int keycode)
{
   return xinfo.xfree86 && !xinfo.xkb && keycode == XFREE86_NUMLOCK_KEYCODE;
}


// Sends the step from the reference point to this root position, then makes the position the new
// reference. X counts y downwards and PS/2 upwards, so dy is reversed: from y 300 to 290 gives dy
// = 10.
void
MKSXSendMouse(int rootX, int rootY, uint32_t state)
{
   int dx = rootX - mksInput.refX;
   int dy = mksInput.refY - rootY;
   uint32_t buttons = state & (BUTTON_LEFT | BUTTON_MIDDLE | BUTTON_RIGHT);
   // A change of buttons without movement must still go out, so lastButtons is compared as well.
   if (dx == 0 && dy == 0 && buttons == mksInput.lastButtons) {
      return;
   }
   if (KeyboardDevice *k = MKS_GetKeyboard()) {
      Keyboard_MouseEvent(k, dx, dy, 0, (buttons & BUTTON_LEFT) != 0,
                          (buttons & BUTTON_MIDDLE) != 0, (buttons & BUTTON_RIGHT) != 0);
   }
   // The reference moves on even when there is no keyboard device; otherwise the skipped distance
   // would arrive as one jump later.
   mksInput.refX = rootX;
   mksInput.refY = rootY;
   mksInput.lastButtons = buttons;
}


// Strokes are dropped unless grabbed is set. MKSXGrab sets it at once, before the server has
// granted anything, so the press that begins a grab also reaches the guest.
void
MKSXKeyEvent(int keycode, bool down)
{
   if (!mksInput.grabbed) {
      return;
   }
   Scancode code = XKeymap_Lookup(keycode);
   // Scancode 0 means the keymap has no entry for the key; it is logged and not sent.
   if (code == 0) {
      Log("MKS unknown keycode 0x%02x\n", keycode);
      return;
   }
   if (down) {
      mksx->lastKeycode = keycode;
   }
   MKSKB_KeyEvent(code, down);
}


/* Coordinates of the view's window become VM-window ones. */
void
MKSXAdjust(Window w, int *x, int *y)
{
   if (w == mksx->viewWindow) {
      *x += mksInput.viewBox.x0;
      *y += mksInput.viewBox.y0;
   }
}


void
MKSXGrabOnKey(const XKeyEvent &e)
{
   // While the previous keyboard release is unfinished no new grab begins, so strokes still
   // arriving from it cannot start one.
   if (*MKS_Prefs()->grabOnKeyPress && !mksInput.grabbed && !mksx->keyboardUngrabPending) {
      int x = e.x, y = e.y;
      MKSXAdjust(e.window, &x, &y);
      MKSXGrab(e.x_root, e.y_root, x, y);
   }
}


// Starts one warp at a time. The reference point stays as it is until MKSXWarpDone sees an event
// the server sent after the warp, because motions already queued still carry positions from before
// it.
void
MKSXWarpToCentre(void)
{
   if (mksx->warpPending) {
      return;
   }
   Display *d = XInfo_Display();
   mksx->warpPending = true;
   mksx->warpX = (int16_t)(xinfo.rootAttributes.width / 2);
   mksx->warpY = (int16_t)(xinfo.rootAttributes.height / 2);
   // The serial must be read before XWarpPointer is issued, so that it is the number of that very
   // request.
   mksx->warpSerial = NextRequest(d);
   XWarpPointer(d, None, RootWindow(d, DefaultScreen(d)), 0, 0, 0, 0, mksx->warpX, mksx->warpY);
}


void
MKSXWarpDone(unsigned long serial)
{
   // An event with this serial or a later one was generated after the server handled the warp, so
   // its position is relative to the centre. Without the change of reference the jump to the
   // centre would go to the guest as mouse movement.
   if (mksx->warpPending && serial >= mksx->warpSerial) {
      mksInput.refX = mksx->warpX;
      mksInput.refY = mksx->warpY;
      mksx->warpPending = false;
   }
}


void
MKSXKey(XKeyEvent &e, bool down)
{
   if (!MKS_TakesInput()) {
      return;
   }
   if (down) {
      MKSXGrabOnKey(e);
      MKSXKeyEvent((int)e.keycode, true);
      // With the quirk each X event stands for a whole stroke, so a press sends down and up here
      // and the later release sends both again below.
      if (MKSXNumLockQuirk((int)e.keycode) && mksInput.grabbed) {
         MKSXKeyEvent((int)e.keycode, false);
      }
      return;
   }
   if (MKSXNumLockQuirk((int)e.keycode)) {
      MKSXGrabOnKey(e);
      MKSXKeyEvent((int)e.keycode, true);
   }
   MKSXKeyEvent((int)e.keycode, false);
}


/* Answers whether the toolkit gets the event too. */
bool
MKSXButton(XButtonEvent &e, bool press)
{
   if (!MKS_TakesInput()) {
      return true;
   }
   // Button masks are consecutive bits: button 3 gives Button1Mask << 2, which is Button3Mask.
   uint32_t bit = Button1Mask << (e.button - 1);
   if (!mksInput.grabbed) {
      // The grab begins on the release of the click, and neither half of that click is sent to the
      // guest.
      if (!press && *MKS_Prefs()->grabOnMouseClick) {
         int x = e.x, y = e.y;
         MKSXAdjust(e.window, &x, &y);
         MKSXGrab(e.x_root, e.y_root, x, y);
      }
      return false;
   }
   // The state in a button event is the one before the event, so the button's own bit has to be
   // added or removed by hand.
   uint32_t state = press ? (e.state | bit) : (e.state & ~bit);
   MKSXSendMouse(e.x_root, e.y_root, state);
   return false;
}


void
MKSXMotion(XMotionEvent &e)
{
   if (!MKS_TakesInput() || !mksInput.grabbed) {
      return;
   }
   // This must come before the deltas below are taken, since it may move the reference point to
   // the centre.
   MKSXWarpDone(e.serial);
   const int16_t *box = mksx->warpBox;
   if (e.x_root < box[0] || e.x_root >= box[2] || e.y_root < box[1] || e.y_root >= box[3]) {
      MKSXWarpToCentre();
   }
   // A false answer means the motion was used up by a release, a scroll or a clamp, and the guest
   // must not get it too.
   if (MKSPointerMotion(e.x_root - mksInput.refX, e.y_root - mksInput.refY,
                        (e.state & BUTTONS_ANY) != 0)) {
      MKSXSendMouse(e.x_root, e.y_root, e.state);
   }
}


void
MKSXCrossing(XCrossingEvent &e)
{
   bool enter = e.type == EnterNotify;
   // The active pointer grab does not select crossing events, so a leave on the grab window with a
   // serial from after the grab request shows that the grab is gone. The release then waits until
   // it is complete and blocks a grab by motion.
   if (!enter && mksInput.grabbed && e.window == mksx->grabWindow && !mksx->pointerGrabPending &&
       e.serial >= mksx->pointerGrabSerial) {
      Log("MKS lost grab\n");
      MKSX_Ungrab(true, true);
      return;
   }
   // Besides ordinary crossings, only an enter caused by a grab's end and a leave caused by a
   // grab's start count; both still change whose window the pointer is in.
   if (e.mode != NotifyNormal && !(enter && e.mode == NotifyUngrab) &&
       !(!enter && e.mode == NotifyGrab)) {
      return;
   }
   // The pointer only passed between the view and a child window inside it, so it has not really
   // entered or left.
   if (e.window == mksx->viewWindow && e.detail == NotifyInferior) {
      return;
   }
   bool changed = mksx->pointerInside != enter;
   mksx->pointerInside = enter;
   if (!MKS_TakesInput()) {
      return;
   }
   if (enter && *MKS_Prefs()->motionGrab && !mksInput.noMotionGrab && !mksInput.grabbed) {
      int x = e.x, y = e.y;
      MKSXAdjust(e.window, &x, &y);
      MKSXGrab(e.x_root, e.y_root, x, y);
   }
   if (changed && mksx->vmColormap != xinfo.defaultColormap) {
      GuiWindow().setColormap(enter ? mksx->vmColormap : xinfo.defaultColormap);
   }
}


void
MKSXFocus(XFocusChangeEvent &e)
{
   // NotifyPointer events merely follow the pointer's position while the focus is elsewhere, and
   // other modes come from keyboard grabs, our own included.
   if (!MKS_TakesInput() || !*mksx->focusGrab || e.mode != NotifyNormal ||
       e.detail == NotifyPointer) {
      return;
   }
   if (e.type == FocusIn) {
      MKS_Grab();
   } else {
      // Does not wait: whatever the server refuses now is retried from the poll.
      MKSX_Ungrab(false, false);
   }
}


// The root window counts as ours because in full screen the grab is made on it.
bool
MKSXOurWindow(Window w)
{
   return w != None && (w == mksx->displayWindow || w == mksx->viewWindow ||
                        w == RootWindow(XInfo_Display(), DefaultScreen(XInfo_Display())));
}


// Gives the shift that brings n back into the half-open range low to high. With 100 to 500, n = 90
// gives -10, 499 gives 0 and 500 gives 1.
int32_t
MKSXScrollAmount(int32_t n, int32_t low, int32_t high)
{
   if (n - low < 0) {
      return n - low;
   }
   if (n + 1 - high > 0) {
      return n + 1 - high;
   }
   return 0;
}

} // namespace


// Decides what a motion of the grabbed pointer does, and returns true if it should go to the
// guest. The guest pointer's expected position is tested against two barriers outside the visible
// box: past one the grab is released, past the other the view scrolls.
bool
MKSPointerMotion(int32_t dx, int32_t dy, bool anyButton)
{
   const MKSPrefs *p = MKS_Prefs();
   int32_t ungrabBarrier = anyButton ? BARRIER_NEVER : *p->motionUngrabBarrier;
   // With a button held the scroll barrier is 0, so a drag scrolls as soon as it crosses the edge.
   int32_t scrollBarrier = anyButton ? 0 : *p->motionScrollBarrier;
   MKSInput &in = mksInput;

   // Without a recent position from the guest, or in full screen, there is no edge to test and the
   // motion simply passes.
   if (!in.tracking || in.unreadMotion > UNREAD_MOTION_LIMIT ||
       MKS_GetState() == MKS_STATE_FULL_SCREEN) {
      in.unreadMotion++;
      return true;
   }
   if (*p->constrainCursor) {
      MKSXClampToVisible(&in.guestPointerX, &in.guestPointerY);
   }
   int32_t nx = in.guestPointerX + dx, ny = in.guestPointerY + dy;
   const MKSBox &view = in.viewBox, &vis = in.visibleBox;
   // A side counts only if more guest screen lies beyond it. With a visible right edge of 500, a
   // guest 800 wide and a barrier of 20, nx = 519 does not scroll and 520 does.
   bool atEdge = (view.x0 > 0 && nx < vis.x0 - scrollBarrier) ||
                 (view.y0 > 0 && ny < vis.y0 - scrollBarrier) ||
                 (in.guestWidth > view.x1 && nx >= vis.x1 + scrollBarrier) ||
                 (in.guestHeight > view.y1 && ny >= vis.y1 + scrollBarrier);
   bool outside = nx < vis.x0 - ungrabBarrier || ny < vis.y0 - ungrabBarrier ||
                  nx >= vis.x1 + ungrabBarrier || ny >= vis.y1 + ungrabBarrier;
   // Where both apply the smaller barrier wins: the grab is released only if its barrier is the
   // larger one or there is nothing to scroll to. Otherwise control falls through to the scroll.
   if (outside && (ungrabBarrier > scrollBarrier || !atEdge)) {
      // The position past the edge is stored first because MKSX_Ungrab warps the real pointer
      // there, so it appears to slide out of the window.
      in.guestPointerX = nx;
      in.guestPointerY = ny;
      MKSX_Ungrab(true, false);
      return false;
   }
   if (!outside && !atEdge) {
      bool inside = nx >= vis.x0 && nx < vis.x1 && ny >= vis.y0 && ny < vis.y1;
      if (!*p->constrainCursor || inside) {
         in.unreadMotion++;
         return true;
      }
      MKSXClampToVisible(&nx, &ny);
      in.guestPointerX = nx;
      in.guestPointerY = ny;
      // The motion is not sent, so MKSXSendMouse does not move the reference; it is moved here, or
      // the same distance would be counted again with the next event.
      in.refX += dx;
      in.refY += dy;
      return false;
   }
   // Past an edge with more of the guest screen behind it: scroll there.
   nx = nx < 0 ? 0 : (nx > in.guestWidth - 1 ? in.guestWidth - 1 : nx);
   ny = ny < 0 ? 0 : (ny > in.guestHeight - 1 ? in.guestHeight - 1 : ny);
   int32_t sx = MKSXScrollAmount(nx, view.x0, view.x1);
   int32_t sy = MKSXScrollAmount(ny, view.y0, view.y1);
   in.viewBox = {view.x0 + sx, view.y0 + sy, view.x1 + sx, view.y1 + sy};
   // The visible box is derived from the view box and must follow each change of it.
   MKSXRecomputeVisible();
   GuiWindow().scrollVMView((uint16_t)in.viewBox.x0, (uint16_t)in.viewBox.y0);
   in.guestPointerX = nx;
   in.guestPointerY = ny;
   in.refX += dx;
   in.refY += dy;
   return false;
}


// Returns true if the toolkit should process the event as well. Events of windows other than ours
// normally go to it, while those of ours are mostly consumed here.
bool
MKS_HandleXEvent(XEvent *event)
{
   // Handled before the test for the X part, because the keycode cache has to be reset whether or
   // not that part exists.
   if (event->type == MappingNotify) {
      if (event->xmapping.request == MappingKeyboard) {
         XKeymap_ResetCache();
      }
      return true;
   }
   if (mksx == nullptr || XInfo_Display() == nullptr) {
      return true;
   }
   if (!MKSXOurWindow(event->xany.window)) {
      // While grabbed, input meant for other windows of ours is the guest's.
      bool input = event->type == KeyPress || event->type == KeyRelease ||
                   event->type == ButtonPress || event->type == ButtonRelease ||
                   event->type == MotionNotify || event->type == EnterNotify ||
                   event->type == FocusIn;
      // FocusOut and LeaveNotify are not in the list above, so the toolkit sees them even during a
      // grab.
      return !(input && mksInput.grabbed && MKS_IsPoweredOn());
   }
   switch (event->type) {
   case KeyPress:
   case KeyRelease:
      MKSXKey(event->xkey, event->type == KeyPress);
      return false;
   case ButtonPress:
   case ButtonRelease:
      return MKSXButton(event->xbutton, event->type == ButtonPress);
   case MotionNotify:
      MKSXMotion(event->xmotion);
      return false;
   case EnterNotify:
   case LeaveNotify:
      MKSXCrossing(event->xcrossing);
      return false;
   case FocusIn:
   case FocusOut:
      MKSXFocus(event->xfocus);
      return false;
   case ConfigureNotify:
      if (event->xconfigure.window != mksx->displayWindow &&
          event->xconfigure.window != mksx->viewWindow) {
         return false; // the root window's
      }
      MKSXUpdateGeometry();
      return true;
   case SelectionClear:
   case SelectionRequest:
   case SelectionNotify:
      MKSToolsSelectionEvent(event);
      return false;
   default:
      return true;
   }
}
