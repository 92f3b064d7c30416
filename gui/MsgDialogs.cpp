/*
 * MsgDialogs.cpp --
 *
 *    The message layer's five hooks as Motif dialogs: information,
 *    warning and error boxes, the file-name prompt, questions, the
 *    progress thermometer and hints with their "don't show again" box.
 *    Each waits in a nested modal loop until the user has answered.
 */
#include "gui/GuiX.h"
#include "gui/DialogUtil.h"

#include <cstdlib>
#include <cstring>

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/PushBG.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/ScrolledW.h>
#include <Xm/Text.h>
#include <Xm/ToggleB.h>

#include "core/MksServices.h"
#include "gui/GuiStart.h"
#include "gui/MainWindow.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"

namespace {

// Shows the message layer's requests as Motif dialogs and hands the user's answer back as a return
// value. GX_InstallMsgCallbacks registers the hooks; messages and hints then wait in GX_RunModal,
// file and question requests go to shared dialog helpers, and GX_Status returns without waiting so
// that its caller can go on working. Message, progress and hint dialogs are built on first use and
// kept in file-level variables, so a later call must reset what the previous one left behind. The
// progress and hint button callbacks write to progress or hint, and the hook reads the answer from
// there.
const size_t kTitleMax = 1000;
const size_t kProgressTextMax = 99;
const int kProgressPumps = 10;

enum { SEV_INFO, SEV_WARNING, SEV_ERROR, SEV_COUNT };

struct SeverityDialog {
   const char *name;
   const char *kind;
   Widget (*create)(Widget, String, ArgList, Cardinal);
   Widget dialog;
};

SeverityDialog severityDialogs[SEV_COUNT] = {
   {"info", "Info", XmCreateInformationDialog, nullptr},
   {"warning", "Warning", XmCreateWarningDialog, nullptr},
   {"error", "Error", XmCreateErrorDialog, nullptr},
};

struct ProgressState {
   Widget dialog;
   Widget scale;
   Widget cancel;
   // Set to 1 by the Cancel button; cleared when the dialog is next put up.
   int32_t cancelled;
   bool hasText;
   char text[kProgressTextMax + 1];
};
ProgressState progress;

struct HintState {
   Widget dialog;
   Widget text;
   Widget dontShow;
   Widget cancel;
   uint8_t answer; // 1 after OK, 0 after Cancel; kept from one hint to the next
   // Set to 1 before a hint opens and cleared if the box is ticked when a button is pressed.
   uint8_t showAgain;
};
HintState hint;


/* The dialog must not open under a posted menu. */
void
MsgDialogsPrepare(void)
{
   GX_DispatchEvents();
}


void
MsgDialogsWait(Widget dialog)
{
   GX_RunModal(dialog);
}


// Builds the box once, then changes title and text on each use. No callback is needed for OK: a
// Motif message box unmanages itself on a button press by default.
void
MsgDialogsSeverity(SeverityDialog *d, const char *text)
{
   char title[kTitleMax];

   if (d->dialog == nullptr) {
      d->dialog = d->create(GX_GetTopShell(), const_cast<char *>(d->name), nullptr, 0);
      if (d->dialog == nullptr) {
         Panic("NOT_IMPLEMENTED %s:%d\n", "F(542)", __LINE__);
      }
      XtVaSetValues(d->dialog, XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL, nullptr);
      XtVaSetValues(XtParent(d->dialog), XmNwmTimeout, 200, nullptr);
      XtUnmanageChild(XmMessageBoxGetChild(d->dialog, XmDIALOG_CANCEL_BUTTON));
      XtUnmanageChild(XmMessageBoxGetChild(d->dialog, XmDIALOG_HELP_BUTTON));
   }
   GX_DialogTitle(d->kind, title, sizeof title);
   XtVaSetValues(XtParent(d->dialog), XmNtitle, title, nullptr);
   XmString s =
      XmStringCreateLtoR(const_cast<char *>(text), const_cast<char *>(XmFONTLIST_DEFAULT_TAG));
   if (s == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(542)", __LINE__);
   }
   XtVaSetValues(d->dialog, XmNmessageString, s, nullptr);
   XmStringFree(s);
   MsgDialogsWait(d->dialog);
}


// Anything but information and warning is shown as an error. The return is 0 whatever the user
// does.
int
GX_MsgPost(MsgSeverity severity, const char *, const char *text)
{
   MsgDialogsPrepare();
   int which = severity == MSG_INFO ? SEV_INFO : severity == MSG_WARNING ? SEV_WARNING : SEV_ERROR;
   MsgDialogsSeverity(&severityDialogs[which], text);
   return 0;
}


char *
GX_MsgGetFile(const char *title)
{
   return GX_FileSelection(title, GX_GetTopShell(), GX_FILE_REGULAR, nullptr);
}


int
GX_MsgQuestion(const MsgButtonList *buttons, const char *text)
{
   return GX_QuestionDialog(buttons, text, GX_GetTopShell());
}


// Only leaves a mark; GX_Status takes the dialog down when it next looks.
void
MsgDialogsProgressCancel(Widget, XtPointer, XtPointer)
{
   progress.cancelled = 1;
}


void
MsgDialogsBuildProgress(void)
{
   progress.dialog =
      XmCreateTemplateDialog(GX_GetTopShell(), const_cast<char *>("status"), nullptr, 0);
   XtUnmanageChild(XmMessageBoxGetChild(progress.dialog, XmDIALOG_SEPARATOR));
   XtVaSetValues(progress.dialog, XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL, nullptr);
   XtVaSetValues(XtParent(progress.dialog), XmNtitle, "Ostrel Status", nullptr);
   Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, progress.dialog, nullptr);
   progress.scale = XtVaCreateManagedWidget(
      "statusIndicator", xmScaleWidgetClass, form, XmNminimum, 0, XmNmaximum, 100, XmNtopAttachment,
      XmATTACH_FORM, XmNtopOffset, 15, XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 15,
      XmNrightAttachment, XmATTACH_FORM, XmNrightOffset, 15, XmNslidingMode, XmTHERMOMETER,
      XmNorientation, XmHORIZONTAL, XmNeditable, False, XmNscaleWidth, 320, nullptr);
   XmString s = XmStringCreateLocalized(const_cast<char *>("Cancel"));
   // Centres the button: its left edge is at half the form's width minus half its own. In a form
   // 350 wide that is 175 - 50 = 125, and the right edge is at 225.
   progress.cancel = XtVaCreateManagedWidget(
      "cancel", xmPushButtonGadgetClass, form, XmNlabelString, s, XmNwidth, 100, XmNtopAttachment,
      XmATTACH_WIDGET, XmNtopWidget, progress.scale, XmNtopOffset, 15, XmNbottomAttachment,
      XmATTACH_FORM, XmNbottomOffset, 15, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 50,
      XmNleftOffset, -50, nullptr);
   XmStringFree(s);
   XtAddCallback(progress.cancel, XmNactivateCallback, MsgDialogsProgressCancel, nullptr);
}


// The title is set again only when the text differs from the stored one. percent must be 0 to 100,
// the scale's range, which GX_Status checks.
void
MsgDialogsProgressValue(const char *text, int percent)
{
   bool same =
      text == nullptr ? !progress.hasText : progress.hasText && strcmp(text, progress.text) == 0;
   if (!same) {
      XmString s = XmStringCreateLocalized(const_cast<char *>(text != nullptr ? text : ""));
      XtVaSetValues(progress.scale, XmNtitleString, s, nullptr); // a scale has no label
      XmStringFree(s);
      progress.hasText = text != nullptr;
      if (text != nullptr) {
         strncpy(progress.text, text, kProgressTextMax);
         // strncpy writes no terminator when the text fills the 99 characters.
         progress.text[kProgressTextMax] = 0;
      }
   }
   // The scale itself holds the last value. Going from 60 to 40 is logged but still shown.
   int value = 0;
   XtVaGetValues(progress.scale, XmNvalue, &value, nullptr);
   if (value > percent) {
      Log("GX_Status: progress indicator is going backwards.\n");
   }
   XtVaSetValues(progress.scale, XmNvalue, percent, nullptr);
}


// Meant to be called repeatedly with rising percentages; it returns 0 to go on or 1 once Cancel
// was pressed. At 40 the dialog stays up; at 100 it is drawn full and then taken down. A percent
// such as -1 changes neither bar nor text but still handles events, so Cancel keeps working. After
// a 1 the caller must stop, because another call would put the dialog up again with the mark
// cleared.
int
GX_Status(const char *text, int percent, bool cancellable)
{
   if (progress.dialog == nullptr) {
      MsgDialogsBuildProgress();
   }
   if (percent >= 0 && percent <= 100) {
      MsgDialogsProgressValue(text, percent);
   }
   // Runs once per showing, so this MKS_Release is matched by the one at the end. cancellable
   // counts only here; later calls cannot add or remove the button.
   if (!XtIsManaged(progress.dialog)) {
      progress.cancelled = 0;
      MKS_Release(true, true);
      XtManageChild(progress.dialog);
      if (cancellable) {
         XtManageChild(progress.cancel);
      } else {
         XtUnmanageChild(progress.cancel);
      }
   }
   // The caller is busy between calls: draw the dialog now.
   for (int i = 0; i < kProgressPumps; i++) {
      GX_DispatchEvents();
   }
   XmUpdateDisplay(progress.dialog);
   if (percent <= 99 && progress.cancelled != 1) {
      return progress.cancelled;
   }
   XtUnmanageChild(progress.dialog);
   MKS_Release(false, true);
   return progress.cancelled;
}


// Serves both buttons. The tick counts with Cancel as well as with OK. Unmanaging the dialog is
// what ends the wait in GX_RunModal.
void
MsgDialogsHintPressed(Widget w, XtPointer, XtPointer)
{
   hint.answer = w == hint.cancel ? 0 : 1;
   if (XmToggleButtonGetState(hint.dontShow)) {
      hint.showAgain = 0;
   }
   XtUnmanageChild(hint.dialog);
}


void
MsgDialogsBuildHint(void)
{
   hint.dialog = XmCreateTemplateDialog(GX_GetTopShell(), const_cast<char *>("hint"), nullptr, 0);
   XtUnmanageChild(XmMessageBoxGetChild(hint.dialog, XmDIALOG_SEPARATOR));
   XtVaSetValues(hint.dialog, XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL, nullptr);
   Widget form =
      XtVaCreateManagedWidget("form", xmFormWidgetClass, hint.dialog, XmNwidth, 400, XmNheight, 257,
                              XmNmarginWidth, 12, XmNmarginHeight, 12, nullptr);
   // Made before the scrolled window, whose bottom edge is attached to it.
   Widget form2 = XtVaCreateManagedWidget("form2", xmFormWidgetClass, form, XmNbottomAttachment,
                                          XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                          XmNrightAttachment, XmATTACH_FORM, nullptr);
   Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, form2, XmNbottomAttachment,
                                       XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNpacking,
                                       XmPACK_COLUMN, XmNorientation, XmHORIZONTAL,
                                       XmNentryAlignment, XmALIGNMENT_CENTER, nullptr);
   GX_CreateLabelled("ok", xmPushButtonWidgetClass, rc, "  OK  ", MsgDialogsHintPressed, nullptr);
   hint.cancel = GX_CreateLabelled("cancel", xmPushButtonWidgetClass, rc, " Cancel ",
                                   MsgDialogsHintPressed, nullptr);
   XmString s = XmStringCreateLocalized(const_cast<char *>("Don't ever show this hint again"));
   hint.dontShow = XtVaCreateManagedWidget(
      "dontshow", xmToggleButtonWidgetClass, form2, XmNlabelString, s, XmNleftAttachment,
      XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
   XmStringFree(s);
   Widget scrolled = XtVaCreateManagedWidget(
      "scrolled", xmScrolledWindowWidgetClass, form, XmNscrollingPolicy, XmAUTOMATIC,
      XmNscrollBarDisplayPolicy, XmSTATIC, XmNshadowThickness, 2, XmNspacing, 0, XmNtopAttachment,
      XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
      XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, form2, XmNbottomOffset, 5, nullptr);
   Widget hbar = nullptr;
   XtVaGetValues(scrolled, XmNhorizontalScrollBar, &hbar, nullptr);
   if (hbar != nullptr) {
      XtUnmanageChild(hbar);
   }
   Widget inner =
      XtVaCreateManagedWidget("form", xmFormWidgetClass, scrolled, XmNshadowThickness, 0, nullptr);
   // Grows in height with its content, so the scrolled window does the scrolling, not the text
   // widget.
   hint.text = XtVaCreateManagedWidget(
      "text", xmTextWidgetClass, inner, XmNwidth, 363, XmNeditMode, XmMULTI_LINE_EDIT, XmNeditable,
      False, XmNwordWrap, True, XmNcursorPositionVisible, False, XmNtraversalOn, False,
      XmNresizeHeight, True, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
      XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNshadowThickness, 0,
      nullptr);
}


// Returns 0 for OK and 1 for Cancel; with type 0 there is no Cancel button. It does not check
// whether the hint was silenced earlier: it just records the choice as a false preference under
// key.
int
GX_MsgHint(const char *key, const char *text, int type)
{
   char title[kTitleMax];

   hint.showAgain = 1;
   MsgDialogsPrepare();
   if (hint.dialog == nullptr) {
      MsgDialogsBuildHint();
   }
   GX_DialogTitle("Hint", title, sizeof title);
   XtVaSetValues(XtParent(hint.dialog), XmNtitle, title, nullptr);
   if (type != 0) {
      XtManageChild(hint.cancel);
   } else {
      XtUnmanageChild(hint.cancel);
   }
   XmTextSetString(hint.text, const_cast<char *>(text));
   // The dialog is reused, so a tick left from the previous hint would silence this one too.
   XmToggleButtonSetState(hint.dontShow, False, False);
   MsgDialogsWait(hint.dialog);
   if (!hint.showAgain) {
      Config_SetPrefBool(FALSE, "%s", key);
   }
   return hint.answer == 1 ? 0 : 1;
}

} // namespace


bool
GX_InstallMsgCallbacks(void)
{
   // Static because Msg_SetCallbacks is handed its address and the hooks are called after this
   // function returns. The order must follow MsgCallbacks.
   static const MsgCallbacks callbacks = {
      GX_MsgPost, GX_MsgGetFile, GX_MsgQuestion, GX_Status, GX_MsgHint,
   };

   if (GX_MW == nullptr || Config_GetBool(FALSE, "gui.shellmsg")) {
      return true; // the terminal hooks stay
   }
   Msg_SetCallbacks(&callbacks);
   return true;
}
