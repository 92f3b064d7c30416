/*
 * MemoryDialog.cpp --
 *
 *    Settings > Host Reserved Memory: how much host memory all machines
 *    together may reserve, the recommended value or one of the user's,
 *    and the two memory checks.  Built on first use and kept; OK writes
 *    the preferences, Cancel puts the values shown at opening back.
 */
#include "gui/GuiX.h"
#include "gui/Commands.h"

#include <cstdio>
#include <initializer_list>

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/ToggleB.h>

#include "core/host/HostMem.h"
#include "gui/DialogUtil.h"
#include "gui/GuiStart.h"
#include "gui/MainWindow.h"
#include "lib/config/Config.h"

namespace {

// Corresponds to memory pages of 4 KB: 1024 / 4 = 256.
const int kPagesPerMB = 256;

// The widgets hold the user's current choices and the saved fields hold the state at opening, for
// Cancel. There is one static instance, so the address of closed stays valid for the modal loop.
struct MemoryDialog {
   Widget box;
   Widget useDefault;
   Widget slider;
   Widget advanced;
   Widget memoryCheck;
   Widget reservedCheck;
   // Filled in once when the dialog is built; ticking "Use recommended value" moves the slider
   // back to it.
   uint32_t recommendedMB;
   bool savedDefault, savedMemoryCheck, savedReservedCheck;
   int savedValue;
   // Volatile because its address is handed to the unmap wait and the modal loop, so it changes
   // outside the code that reads it.
   volatile uint8_t closed;
};
MemoryDialog dlg;


bool
MemoryGet(Widget t)
{
   return XmToggleButtonGetState(t) != 0;
}


// Ticking the box moves the slider to the recommended value; unticking leaves the slider where it
// is. XmScaleSetValue does not run the value-changed callback, so MemorySlider does not untick the
// box again.
void
MemoryUseDefault(Widget, XtPointer, XtPointer)
{
   if (MemoryGet(dlg.useDefault)) {
      XmScaleSetValue(dlg.slider, (int)dlg.recommendedMB);
   }
}


// Moving the slider means the user wants a value of their own, so the recommended choice is
// cleared. The final False suppresses the toggle's callback.
void
MemorySlider(Widget, XtPointer, XtPointer)
{
   XmToggleButtonSetState(dlg.useDefault, False, False);
}


// Shows or hides both checks together. The first one's managed state stands for the pair, so they
// must not be managed separately.
void
MemoryAdvanced(Widget, XtPointer, XtPointer)
{
   bool shown = XtIsManaged(dlg.memoryCheck);
   for (Widget w : {dlg.memoryCheck, dlg.reservedCheck}) {
      if (shown) {
         XtUnmanageChild(w);
      } else {
         XtManageChild(w);
      }
   }
   GX_SetLabel(dlg.advanced, shown ? " Advanced >> " : " Advanced << ");
}


void
MemoryOk(Widget, XtPointer, XtPointer)
{
   bool useDefault = MemoryGet(dlg.useDefault);
   Config_SetPrefBool(useDefault, "pref.useRecommendedLockedMemSize");
   // With the recommended value chosen, pref.maxLockedMemSize is not written, so a custom value
   // stored earlier survives.
   if (!useDefault) {
      int value = 0;
      XmScaleGetValue(dlg.slider, &value);
      Config_SetPrefLong(value, "pref.maxLockedMemSize");
   }
   Config_SetPrefBool(MemoryGet(dlg.memoryCheck), "pref.checkPhysicalHostMemoryLimit");
   Config_SetPrefBool(MemoryGet(dlg.reservedCheck), "pref.checkReservedMemoryLimit");
   // Unmanaging hides the dialog but keeps its widgets, and with them the values for the next
   // opening.
   XtUnmanageChild(dlg.box);
}


// Undoes edits made since opening from the saved fields, because the widgets are reused and would
// otherwise show the abandoned values next time. The toggles are set without running callbacks,
// and no preference is written.
void
MemoryCancel(Widget, XtPointer, XtPointer)
{
   XmToggleButtonSetState(dlg.useDefault, dlg.savedDefault, False);
   XmScaleSetValue(dlg.slider, dlg.savedValue);
   XmToggleButtonSetState(dlg.memoryCheck, dlg.savedMemoryCheck, False);
   XmToggleButtonSetState(dlg.reservedCheck, dlg.savedReservedCheck, False);
   XtUnmanageChild(dlg.box);
}


Widget
MemoryToggle(Widget parent, const char *name, const char *label, bool set)
{
   Widget t = XtVaCreateManagedWidget(name, xmToggleButtonWidgetClass, parent, XmNset,
                                      set ? XmSET : XmUNSET, nullptr);
   GX_SetLabel(t, label);
   return t;
}


// Runs once, on the first opening. The preferences are read here alone, so the widgets carry the
// settings from then on.
void
MemoryBuild(void)
{
   Widget shell = XtVaCreatePopupShell("memory", xmDialogShellWidgetClass, GX_MW->topShell,
                                       XmNtitle, "Ostrel Memory Setting", nullptr);
   dlg.box = XmCreateMessageBox(shell, const_cast<char *>("newvm"), nullptr, 0);
   XtUnmanageChild(XmMessageBoxGetChild(dlg.box, XmDIALOG_SEPARATOR));
   XtUnmanageChild(XmMessageBoxGetChild(dlg.box, XmDIALOG_HELP_BUTTON));
   XtAddCallback(dlg.box, XmNokCallback, MemoryOk, nullptr);
   XtAddCallback(dlg.box, XmNcancelCallback, MemoryCancel, nullptr);

   Widget rc =
      XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, dlg.box, XmNmarginWidth, 10, nullptr);
   HostMemInfo info = {};
   Host_GetMemInfo(&info);
   // Rounds up to whole megabytes: 65300 pages give (65300 + 255) / 256 = 256, where plain
   // division would give 255. Host_RoundMemSize then adjusts the figure.
   uint32_t hostMB = (uint32_t)((info.totalPages + kPagesPerMB - 1) / kPagesPerMB);
   Host_RoundMemSize(&hostMB);
   uint32_t minMB = 0, maxMB = 0;
   // Must precede the label, the default value and the slider, which use the recommended size and
   // the limits.
   Host_GetMemLimits(&minMB, &maxMB, &dlg.recommendedMB);
   char text[400];
   snprintf(text, sizeof text,
            "This selects the total amount of host memory\nreserved to all VMs\n\n  Available "
            "physical memory        %d megabytes\n  Recommended reserved memory   %d megabytes\n",
            (int)hostMB, (int)dlg.recommendedMB);
   GX_SetLabel(XtVaCreateManagedWidget("label", xmLabelWidgetClass, rc, nullptr), text);
   bool useDefault = Config_GetPrefBool(TRUE, "pref.useRecommendedLockedMemSize") != 0;
   dlg.useDefault = MemoryToggle(rc, "usedefault", "Use recommended value", useDefault);
   XtAddCallback(dlg.useDefault, XmNvalueChangedCallback, MemoryUseDefault, nullptr);
   // The recommended size also serves as the default when the user has not stored a value.
   int value = useDefault ? (int)dlg.recommendedMB
                          : Config_GetPrefLong((int32_t)dlg.recommendedMB, "pref.maxLockedMemSize");
   dlg.slider =
      XtVaCreateManagedWidget("slider", xmScaleWidgetClass, rc, XmNorientation, XmHORIZONTAL,
                              XmNshowValue, True, XmNminimum, (int)minMB, XmNmaximum,
                              (int)(maxMB > minMB ? maxMB : minMB + 1), XmNvalue, value, nullptr);
   XtAddCallback(dlg.slider, XmNvalueChangedCallback, MemorySlider, nullptr);
   GX_SetLabel(XtVaCreateManagedWidget("label", xmLabelWidgetClass, rc, nullptr),
               "\nA change in the amount of reserved memory becomes effective\nafter all "
               "currently executing VMs are powered off.\n\n");
   Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, rc, nullptr);
   dlg.advanced = GX_CreatePushButton(" Advanced >> ", "button", form, MemoryAdvanced, nullptr);
   XtVaSetValues(dlg.advanced, XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM,
                 nullptr);
   dlg.memoryCheck = MemoryToggle(form, "memorycheck", "Perform physical host memory check",
                                  Config_GetPrefBool(TRUE, "pref.checkPhysicalHostMemoryLimit"));
   XtVaSetValues(dlg.memoryCheck, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, dlg.advanced,
                 XmNtopAttachment, XmATTACH_FORM, nullptr);
   dlg.reservedCheck = MemoryToggle(form, "reservedcheck", "Perform reserved memory limit check",
                                    Config_GetPrefBool(TRUE, "pref.checkReservedMemoryLimit"));
   XtVaSetValues(dlg.reservedCheck, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, dlg.advanced,
                 XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, dlg.memoryCheck, nullptr);
   // MemoryToggle creates its toggles managed, so the two checks are hidden here to match the
   // button's first label, " Advanced >> ".
   XtUnmanageChild(dlg.memoryCheck);
   XtUnmanageChild(dlg.reservedCheck);
   GX_AddUnmapWait(dlg.box, &dlg.closed);
}

} // namespace


// Opens the dialog and stays in the modal loop until it is closed. The snapshot is taken from the
// widgets on each opening, so Cancel returns to what this opening showed, not to the values at
// build time.
void
GX_MemoryCB(Widget, XtPointer, XtPointer)
{
   if (dlg.box == nullptr) {
      MemoryBuild();
   }
   dlg.savedDefault = MemoryGet(dlg.useDefault);
   XmScaleGetValue(dlg.slider, &dlg.savedValue);
   dlg.savedMemoryCheck = MemoryGet(dlg.memoryCheck);
   dlg.savedReservedCheck = MemoryGet(dlg.reservedCheck);
   // Cleared before the dialog is shown and the loop starts, so that a flag left from the previous
   // showing is not taken for this one.
   dlg.closed = 0;
   XtManageChild(dlg.box);
   GX_ModalLoop(&dlg.closed);
}
