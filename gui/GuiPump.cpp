/*
 * GuiPump.cpp --
 *
 *    The X event pump in its three uses (poll callbacks of a running
 *    machine, the modal loop while no machine runs or a dialog waits,
 *    requests of the display back ends), the preference reload and the
 *    observer that turns the core's state slots into the window's view
 *    and status text.
 */
#include "gui/GuiX.h"
#include "gui/GuiStart.h"

#include <sys/select.h>

#include <cstdlib>


#include "core/MksServices.h"
#include "core/State.h"
#include "gui/MainWindow.h"
#include "lib/config/Config.h"

namespace {

/* Every 5th 100 ms tick serves the display, every 5th modal pass the preferences. */
const int kTicksPerPump = 5;
const int kPassesPerPrefCheck = 5;
const long kModalWaitUs = 100000;

int tickCount;
int modalPassCount;


/*
 * One X event, offered to the display front end before the toolkit; none
 * when the queue is empty.  It never waits: a time-out or input callback
 * served just before may have run a loop of its own that took the queued
 * events, and waiting for the next one would hold a modal loop whose
 * dialog is already answered until the user moves the mouse.  (The
 * toolkit's own next-event call also runs due time-outs first, so it can
 * wait the same way.)
 */
bool
GuiPumpOneEvent(void)
{
   Display *dpy = XtDisplay(GX_MW->topShell);
   if (XEventsQueued(dpy, QueuedAfterFlush) == 0) {
      return false;
   }
   XEvent event;
   XPeekEvent(dpy, &event);
   if (event.type == MappingNotify) {
      XtAppNextEvent(GX_MW->appContext, &event); // the toolkit renews its key tables as it takes it
   } else {
      XNextEvent(dpy, &event);
   }
   XEvent copy = event;
   bool passOn = MKS_HandleXEvent(&copy);
   // A Control-click is the front end's; no widget sees it.
   if (copy.type == ButtonPress && (copy.xbutton.state & ControlMask) != 0) {
      passOn = false;
   }
   if (passOn) {
      XtDispatchEvent(&copy);
   }
   return true;
}


void
GuiPumpShowStatus(const char *text)
{
   free(GX_SetStatusText(text));
}

} // namespace


void
GX_DispatchEvents(void)
{
   if (GX_MW == nullptr || GX_DisplayGone()) {
      return;
   }
   XtInputMask mask;
   while ((mask = XtAppPending(GX_MW->appContext)) != 0) {
      if ((mask & ~XtIMXEvent) != 0) {
         XtAppProcessEvent(GX_MW->appContext, mask & ~XtIMXEvent);
      }
      if ((mask & XtIMXEvent) != 0 && !GuiPumpOneEvent() && mask == XtIMXEvent) {
         break; // the event was another display's: not this loop's to serve
      }
      if (GX_DisplayGone()) {
         return;
      }
   }
}


void
GX_ProcessEvents(void)
{
   GX_DispatchEvents();
}


void
GX_DispatchEventsPoll(void *)
{
   GX_DispatchEvents();
}


void
GX_ModalLoop(volatile uint8_t *flag)
{
   if (GX_MW == nullptr) {
      return;
   }
   int fd = ConnectionNumber(XtDisplay(GX_MW->topShell));

   MKS_Release(true, true);
   while (*flag == 0 && !GX_DisplayGone()) {
      fd_set readSet;
      FD_ZERO(&readSet);
      FD_SET(fd, &readSet);
      struct timeval tv = {0, kModalWaitUs};
      // Events already read into Xlib's queue do not make the descriptor ready.
      if (XtAppPending(GX_MW->appContext) == 0) {
         select(fd + 1, &readSet, nullptr, nullptr, &tv);
      }
      GX_DispatchEvents();
      if (++modalPassCount >= kPassesPerPrefCheck) {
         modalPassCount = 0;
         GX_CheckPreferences();
      }
   }
   MKS_Release(false, true);
}


void
GX_Tick(void *)
{
   if (GX_MW == nullptr || GX_MW->fullScreen) {
      return;
   }
   if (++tickCount >= kTicksPerPump) {
      tickCount = 0;
      GX_DispatchEvents();
      if (!GX_DisplayGone()) {
         XmUpdateDisplay(GX_MW->topShell);
      }
   }
}


bool
GX_CheckPreferences(void)
{
   if (GX_MW == nullptr || !Config_ReloadPrefs()) {
      return false;
   }
   bool fit = Config_GetPrefBool(TRUE, "pref.autoFit") != 0;
   if (fit != GX_GetAutofit()) {
      GX_SetAutofit(fit);
   }
   bool toolbar = Config_GetPrefBool(TRUE, "pref.toolbar") != 0;
   if (toolbar != (XtIsManaged(GX_MW->toolbar) != 0)) {
      GX_ShowToolbar(toolbar);
   }
   bool statusBar = Config_GetPrefBool(TRUE, "pref.statusBar") != 0;
   if (statusBar != (XtIsManaged(GX_MW->statusBar) != 0)) {
      GX_ShowStatusBar(statusBar);
   }
   return true;
}


void
GX_CheckPreferencesPoll(void *)
{
   GX_CheckPreferences();
}


void
GX_NoticeSignal(void)
{
   // Runs in a signal handler: XtNoticeSignal is the one safe toolkit call.
   if (GX_MW != nullptr) {
      XtNoticeSignal(GX_MW->signalId);
   }
}


void
GX_StateChanged(int slot, int32_t, int32_t value, void *data)
{
   MainWindow *mw = static_cast<MainWindow *>(data);
   bool saved = mw->suspendedState || mw->checkpointedState;

   if (slot == STATE_SLOT_SAVED) {
      mw->suspendedState = value == STATE_SAVED_SUSPEND;
      mw->checkpointedState = value == STATE_SAVED_CHECKPOINT;
      saved = mw->suspendedState || mw->checkpointedState;
   }
   switch (value) {
   case STATE_POWER_OFF:
      mw->poweredOn = 0;
      GuiPumpShowStatus(saved ? "Click Resume to start execution."
                              : "Click Power On to start execution.");
      break;
   case STATE_POWER_POWERINGON:
      mw->poweredOn = 1;
      GuiPumpShowStatus("Powering on...");
      break;
   case STATE_POWER_RUNNING:
      GuiPumpShowStatus("");
      break;
   case STATE_SAVED_NONE:
      mw->idleView = mw->canvas;
      if (!mw->poweredOn) {
         GuiPumpShowStatus("Click Power On to start execution.");
      }
      break;
   case STATE_SAVED_CHECKPOINT:
      mw->idleView = mw->splash4;
      GuiPumpShowStatus("Click Resume to start execution.");
      break;
   case STATE_SAVED_SUSPEND:
      mw->idleView = mw->splash3;
      GuiPumpShowStatus("Click Resume to start execution.");
      break;
   case STATE_CONFIG_NONE:
      mw->idleView = mw->canvas;
      GuiPumpShowStatus("Select File -> Wizard (or New, Open, Open Recent) to begin.");
      break;
   case STATE_CONFIG_MODIFIED:
      if (!mw->poweredOn) {
         GuiPumpShowStatus("Click Power On to start execution.");
      }
      break;
   default:
      break; // saving, configuration open and saved: no text
   }
   GX_ShowVMView(mw->poweredOn != 0);
   GX_UpdateControls();
}
