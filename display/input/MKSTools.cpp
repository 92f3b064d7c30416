/*
 * MKSTools.cpp --
 *
 *    The backdoor commands the guest tools use: the pointer position for
 *    absolute pointer movement, the clipboard both ways through the X
 *    PRIMARY selection, the user-interface option bits, the host screen
 *    size and the host time.  A command never fails towards the guest:
 *    what it cannot use answers 0, -1 or -2.
 */
#include "display/input/MKSXInt.h"

#include <cstdlib>
#include <cstring>

#include "core/boundary/Backdoor.h"
#include "core/host/HostLinux.h"
#include "core/MksServices.h"
#include "display/MKS.h"
#include "display/XInfo.h"
#include "lib/config/Config.h"

namespace {

// Handlers registered by MKSTools_PowerOn take guest requests in a register frame and answer with
// one 32-bit word; those for the clipboard share a single buffer whose state says who filled it.
// Guest text is announced by length, sent four bytes at a time, then offered as the X PRIMARY
// selection. Host text is asked for by the length query and comes later through
// MKSToolsSelectionEvent, so the guest has to ask again until it gets a length. The remaining
// handlers read or change pointer fields, preferences, full-screen state, screen size and time.
enum : uint32_t {
   CLIP_GUEST_MAX = 16384,            // a longer announcement is ignored
   CLIP_HOST_WORDS = 1024,            // one property read of 32-bit units
   CLIP_SLACK = 5,                    // the last 4-byte piece and a zero byte
   ANSWER_NOT_READY = 0xFFFFFFFFu,    // -1
   ANSWER_EXCHANGE_OFF = 0xFFFFFFFEu, // -2
};

/* The option bits of commands 13 and 14. */
enum : uint32_t {
   OPT_MOTION_GRAB = 0x1,
   OPT_MOTION_UNGRAB = 0x2,
   OPT_MOTION_SCROLL = 0x4,
   OPT_AUTO_RAISE = 0x8,
   OPT_EXCHANGE = 0x10,
   OPT_WARP_ON_UNGRAB = 0x20,
   OPT_FULL_SCREEN_ON = 0x40,
   OPT_ENTER_FULL_SCREEN = 0x80,
   OPT_LEAVE_FULL_SCREEN = 0x100,
   OPT_SYNC_TIME = 0x400,
};

enum {
   UNGRAB_BARRIER_ON = 1,
   UNGRAB_BARRIER_ON_MAX = 9,
   SCROLL_BARRIER_ON = 1,
   SCROLL_BARRIER_ON_MAX = 10,
   BARRIER_OFF = 10000,
};

struct MKSClip {
   char *text;
   uint32_t length, index;
   MKSClipState state;
};

MKSClip clip;


void
MKSClipFree(void)
{
   free(clip.text);
   clip.text = nullptr;
   clip.length = clip.index = 0;
   clip.state = CLIP_NONE;
}


bool
MKSClipExchange(void)
{
   const MKSPrefs *p = MKS_Prefs();
   return p != nullptr && p->exchangeSelections != nullptr && *p->exchangeSelections;
}


/* The X window the selections are exchanged through; None headless. */
Window
MKSClipWindow(void)
{
   return mksx != nullptr && XInfo_Display() != nullptr ? mksx->displayWindow : None;
}


/* Four bytes in the order of the register, the first in the low byte. */
uint32_t
MKSClipWord(const char *p)
{
   const uint8_t *b = reinterpret_cast<const uint8_t *>(p);
   // "abcd" becomes 0x64636261. Working on unsigned bytes keeps a character above 0x7F from
   // sign-extending over the others.
   return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}


uint32_t
MKSBackdoorGetPointer(void *, uint32_t *)
{
   mksInput.toolsSeen = true;
   // Without tracking, MKSBackdoorSetPointer ignores the position the guest sends.
   mksInput.tracking = true;
   // x goes in the upper half and y in the lower: 640, 480 is 0x028001E0. The mask stops a
   // negative y from overwriting x.
   return (uint32_t)mksInput.guestPointerX << 16 | ((uint32_t)mksInput.guestPointerY & 0xFFFF);
}


uint32_t
MKSBackdoorSetPointer(void *, uint32_t *frame)
{
   if (mksInput.tracking) {
      // The int16_t casts restore the sign, so a half of 0xFFFF reads as -1.
      mksInput.guestPointerX = (int16_t)(frame[BD_EBX] >> 16);
      mksInput.guestPointerY = (int16_t)(frame[BD_EBX] & 0xFFFF);
      mksInput.unreadMotion = 0;
   }
   return 0;
}


uint32_t
MKSBackdoorHostClipboardLength(void *, uint32_t *)
{
   if (!MKSClipExchange()) {
      return ANSWER_EXCHANGE_OFF;
   }
   switch (clip.state) {
   case CLIP_GUEST_OWNED:
   case CLIP_HOST_READY:
      // Asking for the length rewinds the read position, so the guest can fetch the text again
      // from its start.
      clip.index = 0;
      return clip.length;
   case CLIP_GUEST_SENDING:
   case CLIP_CONVERTING:
      return ANSWER_NOT_READY;
   case CLIP_NONE:
      break;
   }
   MKSClipFree();
   Window w = MKSClipWindow();
   if (w != None) {
      // The conversion is answered by a later SelectionNotify event, so -1 is returned for now,
      // and CLIP_CONVERTING keeps further queries from sending a second request. With no window
      // the state stays CLIP_NONE.
      XConvertSelection(XInfo_Display(), XA_PRIMARY, XA_STRING, XA_PRIMARY, w, CurrentTime);
      XFlush(XInfo_Display());
      clip.state = CLIP_CONVERTING;
   }
   return ANSWER_NOT_READY;
}


uint32_t
MKSBackdoorHostClipboardData(void *, uint32_t *)
{
   if ((clip.state != CLIP_GUEST_OWNED && clip.state != CLIP_HOST_READY) ||
       clip.index >= clip.length) {
      return 0;
   }
   // The last word may run up to three bytes past the length, which CLIP_SLACK covers: a host's
   // "hello" is read as 0x6C6C6568 and 0x0000006F, and after that the answer is 0.
   uint32_t word = MKSClipWord(clip.text + clip.index);
   clip.index += 4;
   return word;
}


uint32_t
MKSBackdoorGuestClipboardLength(void *, uint32_t *frame)
{
   if (!MKSClipExchange()) {
      return 0;
   }
   MKSClipFree();
   uint32_t n = frame[BD_EBX];
   if (n == 0) {
      if (MKSClipWindow() != None) {
         XSetSelectionOwner(XInfo_Display(), XA_PRIMARY, None, CurrentTime);
      }
      return 0;
   }
   // The state is still CLIP_NONE here, so the pieces that follow a refused length are dropped.
   if (n > CLIP_GUEST_MAX) {
      return 0;
   }
   clip.text = static_cast<char *>(calloc(n + CLIP_SLACK, 1));
   if (clip.text != nullptr) {
      clip.length = n;
      clip.index = 0;
      clip.state = CLIP_GUEST_SENDING;
   }
   return 0;
}


uint32_t
MKSBackdoorGuestClipboardData(void *, uint32_t *frame)
{
   // A piece without an announced length, or one that comes after exchange was turned off,
   // discards whatever the clipboard held.
   if (clip.state != CLIP_GUEST_SENDING || clip.index >= clip.length || !MKSClipExchange()) {
      MKSClipFree();
      return 0;
   }
   uint32_t word = frame[BD_EBX];
   for (int i = 0; i < 4; i++) {
      // The low byte comes first. With length 5 the second piece fills bytes 4 to 7 of a 10-byte
      // buffer, and the terminator then goes into byte 5.
      clip.text[clip.index + i] = (char)(word >> (8 * i));
   }
   clip.index += 4;
   if (clip.index >= clip.length) {
      clip.text[clip.length] = 0;
      clip.state = CLIP_GUEST_OWNED;
      // Ownership is claimed once the text is complete, since other clients may ask for it right
      // away. With no window the text is kept all the same, and the guest can read it back.
      if (Window w = MKSClipWindow()) {
         XSetSelectionOwner(XInfo_Display(), XA_PRIMARY, w, CurrentTime);
         XFlush(XInfo_Display());
      }
   }
   return 0;
}


uint32_t
MKSBackdoorGetOptions(void *, uint32_t *)
{
   const MKSPrefs *p = MKS_Prefs();
   uint32_t bits = 0;
   bits |= *p->motionGrab ? (uint32_t)OPT_MOTION_GRAB : 0u;
   // A barrier counts as on up to a limit, while MKSBackdoorSetOptions asks for just 1 or 10000: a
   // live value of 5 reads as on, and writing the same bits back requests 1.
   bits |= *p->motionUngrabBarrier <= UNGRAB_BARRIER_ON_MAX ? (uint32_t)OPT_MOTION_UNGRAB : 0u;
   bits |= *p->motionScrollBarrier <= SCROLL_BARRIER_ON_MAX ? (uint32_t)OPT_MOTION_SCROLL : 0u;
   bits |= *p->autoRaise ? (uint32_t)OPT_AUTO_RAISE : 0u;
   bits |= *p->exchangeSelections ? (uint32_t)OPT_EXCHANGE : 0u;
   bits |= *p->warpCursorOnUngrab ? (uint32_t)OPT_WARP_ON_UNGRAB : 0u;
   bits |= MKS_GetState() == MKS_STATE_FULL_SCREEN ? (uint32_t)OPT_FULL_SCREEN_ON : 0u;
   bits |= *p->syncTime ? (uint32_t)OPT_SYNC_TIME : 0u;
   return bits;
}


void
MKSSetPrefBool(const bool *live, bool value, const char *key)
{
   // Comparing with the live value first avoids setting a preference that would not change.
   if ((*live != 0) != value) {
      Config_SetPrefBool(value, "%s", key);
   }
}


void
MKSSetPrefLong(const int32_t *live, int32_t value, const char *key)
{
   if (*live != value) {
      Config_SetPrefLong(value, "%s", key);
   }
}


uint32_t
MKSBackdoorSetOptions(void *, uint32_t *frame)
{
   const MKSPrefs *p = MKS_Prefs();
   uint32_t bits = frame[BD_EBX];
   MKSSetPrefBool(p->motionGrab, bits & OPT_MOTION_GRAB, "pref.motionGrab");
   MKSSetPrefLong(p->motionUngrabBarrier,
                  bits & OPT_MOTION_UNGRAB ? UNGRAB_BARRIER_ON : BARRIER_OFF,
                  "pref.motionUngrabBarrier");
   MKSSetPrefLong(p->motionScrollBarrier,
                  bits & OPT_MOTION_SCROLL ? SCROLL_BARRIER_ON : BARRIER_OFF,
                  "pref.motionScrollBarrier");
   MKSSetPrefBool(p->autoRaise, bits & OPT_AUTO_RAISE, "pref.autoRaise");
   MKSSetPrefBool(p->exchangeSelections, bits & OPT_EXCHANGE, "pref.exchangeSelections");
   MKSSetPrefBool(p->warpCursorOnUngrab, bits & OPT_WARP_ON_UNGRAB, "pref.warpCursorOnUngrab");
   // Entering and leaving have bits of their own, and entering wins if both are set; the bit that
   // reports full screen is ignored here.
   if (bits & OPT_ENTER_FULL_SCREEN) {
      MKS_SetFullScreen(true, false);
   } else if (bits & OPT_LEAVE_FULL_SCREEN) {
      MKS_SetFullScreen(false, false);
   }
   MKSSetPrefBool(p->syncTime, bits & OPT_SYNC_TIME, "pref.syncTime");
   return 0;
}


uint32_t
MKSBackdoorHostScreenSize(void *, uint32_t *)
{
   int width = 0, height = 0;
   MKS_GetHostScreenSize(&width, &height);
   return (uint32_t)width << 16 | ((uint32_t)height & 0xFFFF);
}


uint32_t
MKSBackdoorHostTime(void *, uint32_t *frame)
{
   uint64_t us = 0;
   int32_t zone = 0;
   Host_GetTimeOfDay(&us, &zone);
   // Whole seconds are the answer and the rest goes into EBX: 1500000 microseconds give 1 and
   // 500000.
   frame[BD_EBX] = (uint32_t)(us % 1000000);
   frame[BD_ECX] = (uint32_t)(MKS_Prefs()->timeLag * 1000);
   frame[BD_EDX] = (uint32_t)zone;
   return (uint32_t)(us / 1000000);
}


void
MKSClipSelectionNotify(const XSelectionEvent &e)
{
   if (e.selection != XA_PRIMARY || e.target != XA_STRING || e.property != XA_PRIMARY) {
      return;
   }
   // The old text goes first, so a failed read ends in CLIP_NONE and the next length query asks
   // again.
   MKSClipFree();
   Atom type = None;
   int format = 0;
   unsigned long items = 0, left = 0;
   unsigned char *data = nullptr;
   // Reads at most 1024 units of 32 bits, or 4096 bytes; longer text is cut there. With format 8,
   // items is a byte count.
   if (XGetWindowProperty(e.display, e.requestor, XA_PRIMARY, 0, CLIP_HOST_WORDS, False, XA_STRING,
                          &type, &format, &items, &left, &data) == Success &&
       data != nullptr && format == 8) {
      clip.text = static_cast<char *>(malloc(items + CLIP_SLACK));
      if (clip.text != nullptr) {
         memcpy(clip.text, data, items);
         memset(clip.text + items, 0, CLIP_SLACK);
         clip.length = (uint32_t)items;
         clip.index = 0;
         clip.state = CLIP_HOST_READY;
      }
   }
   if (data != nullptr) {
      XFree(data);
   }
}


void
MKSClipSelectionRequest(const XSelectionRequestEvent &r)
{
   XSelectionEvent answer;
   memset(&answer, 0, sizeof answer);
   answer.type = SelectionNotify;
   answer.display = r.display;
   answer.requestor = r.requestor;
   answer.selection = r.selection;
   answer.target = r.target;
   answer.time = r.time;
   // Older clients may name no property; the ICCCM convention is to use the target atom instead.
   answer.property = r.property != None ? r.property : r.target;
   if (clip.state == CLIP_GUEST_OWNED && clip.text != nullptr && r.target == XA_STRING) {
      XChangeProperty(r.display, r.requestor, answer.property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<unsigned char *>(clip.text), (int)clip.length);
   } else {
      // None tells the requestor that the conversion was refused. The event below is sent in this
      // case too, or the requestor would go on waiting for an answer.
      answer.property = None;
   }
   XEvent ev;
   ev.xselection = answer;
   XSendEvent(r.display, r.requestor, False, NoEventMask, &ev);
   XFlush(r.display);
}

} // namespace


void
MKSToolsSelectionEvent(XEvent *event)
{
   switch (event->type) {
   case SelectionClear:
      // The selection is no longer ours, so the text is dropped and the next length query asks X
      // for the current one.
      MKSClipFree();
      break;
   case SelectionRequest:
      MKSClipSelectionRequest(event->xselectionrequest);
      break;
   case SelectionNotify:
      MKSClipSelectionNotify(event->xselection);
      break;
   default:
      break;
   }
}


void
MKSToolsReset(void)
{
   MKSClipFree();
}


void
MKSTools_PowerOn(void)
{
   MKSClipFree();
   const struct {
      int number;
      BackdoorHandler handler;
   } commands[] = {
      {BDOOR_CMD_GETPTRLOCATION, MKSBackdoorGetPointer},
      {BDOOR_CMD_SETPTRLOCATION, MKSBackdoorSetPointer},
      {BDOOR_CMD_GETSELLENGTH, MKSBackdoorHostClipboardLength},
      {BDOOR_CMD_GETNEXTPIECE, MKSBackdoorHostClipboardData},
      {BDOOR_CMD_SETSELLENGTH, MKSBackdoorGuestClipboardLength},
      {BDOOR_CMD_SETNEXTPIECE, MKSBackdoorGuestClipboardData},
      {BDOOR_CMD_GETGUIOPTIONS, MKSBackdoorGetOptions},
      {BDOOR_CMD_SETGUIOPTIONS, MKSBackdoorSetOptions},
      {BDOOR_CMD_GETSCREENSIZE, MKSBackdoorHostScreenSize},
      {BDOOR_CMD_GETTIME, MKSBackdoorHostTime},
   };
   for (const auto &c : commands) {
      // The handlers work on state shared at file or module level, so no data pointer is
      // registered.
      Backdoor_RegisterCommand(c.number, c.handler, nullptr);
   }
}
