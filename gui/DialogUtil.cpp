/*
 * DialogUtil.cpp --
 *
 *    The modal dialogs other parts of the user interface build on: file
 *    selection, the file-name prompt, browse bindings, the question
 *    dialog; the widget shortcuts of the editor's panels, device entry
 *    labels, and the shell pipe that starts helper programs.
 */
#include "gui/GuiX.h"
#include "gui/DialogUtil.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Xm/ComboBox.h>
#include <Xm/DialogS.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/PushBG.h>
#include <Xm/TextF.h>

#include "core/GuiServices.h"
#include "core/host/HostLinux.h"
#include "gui/GuiStart.h"
#include "gui/MainWindow.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"

namespace {

// Runs Motif dialogs as blocking calls and wraps common widget creation. A modal call hangs a flag
// on the dialog's unmap callback, manages the dialog and stays in GX_ModalLoop until the flag is
// set; meanwhile the button callbacks store the answer in a variable of the waiting call or in the
// shared prompt record. The file-name prompt is built once and reused, while file selections and
// questions are built and destroyed per call. Strings from Xt go back through XtFree, strdup'ed
// ones through free.
const size_t kPresetMax = 1000; // joined preset text, with its terminator

struct BrowseBinding {
   char *title;
   Widget parent;
   void (*function)(void *data, const char *path);
   void *data;
   uint8_t typeMask;
};

// Once shell is set the widgets are kept for later prompts. value and ok are filled by
// DialogPromptOk and belong to one run of GX_FileNamePrompt.
struct FileNamePrompt {
   Widget shell;
   Widget box;
   Widget text;
   char *value;
   uint8_t ok;
};
FileNamePrompt prompt;

struct QuestionAnswer {
   Widget pressed;
};


void
DialogUnmapped(Widget, XtPointer data, XtPointer)
{
   *static_cast<volatile uint8_t *>(data) = 1;
}


void
DialogFileOk(Widget, XtPointer data, XtPointer callData)
{
   char **result = static_cast<char **>(data);
   XmFileSelectionBoxCallbackStruct *cb = static_cast<XmFileSelectionBoxCallbackStruct *>(callData);
   char *text = static_cast<char *>(XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT,
                                                    XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));

   // OK may come more than once in one run, so the earlier choice is released and the last one
   // wins. The strdup lets callers use free, since the unparsed text belongs to Xt's allocator.
   free(*result);
   *result = text != nullptr ? strdup(text) : nullptr;
   XtFree(text);
}


void
DialogPromptOk(Widget, XtPointer, XtPointer)
{
   prompt.value = XmTextFieldGetString(prompt.text);
   prompt.ok = 1;
}


// Runs a second modal loop inside the prompt's own, with its own flag, so closing the file
// selection does not end the prompt. A cancelled selection leaves the typed text alone.
void
DialogPromptChoose(Widget, XtPointer, XtPointer)
{
   char *path = GX_FileSelection("Browse", prompt.shell, GX_FILE_REGULAR, nullptr);
   if (path != nullptr) {
      XmTextFieldSetString(prompt.text, path);
      free(path);
   }
}


// Called only while prompt.shell is null. The child name "label" matters: GX_FileNamePrompt looks
// the widget up by it to set the text.
void
DialogBuildPrompt(void)
{
   prompt.shell = XtVaCreatePopupShell("getfilepopup", xmDialogShellWidgetClass, GX_GetTopShell(),
                                       XmNtitle, "Ostrel", nullptr);
   // The box is created unmanaged, because managing a dialog shell's child is what pops the dialog
   // up.
   prompt.box = XtVaCreateWidget("getfiledialog", xmMessageBoxWidgetClass, prompt.shell,
                                 XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL, nullptr);
   XtUnmanageChild(XmMessageBoxGetChild(prompt.box, XmDIALOG_HELP_BUTTON));
   Widget form =
      XtVaCreateManagedWidget("form", xmFormWidgetClass, prompt.box, XmNmarginWidth, 10, nullptr);
   Widget label =
      XtVaCreateManagedWidget("label", xmLabelGadgetClass, form, XmNleftAttachment, XmATTACH_FORM,
                              XmNtopAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                              XmNalignment, XmALIGNMENT_BEGINNING, nullptr);
   prompt.text = XtVaCreateManagedWidget("text", xmTextFieldWidgetClass, form, XmNleftAttachment,
                                         XmATTACH_FORM, XmNtopAttachment, XmATTACH_WIDGET,
                                         XmNtopWidget, label, XmNwidth, 200, nullptr);
   XmString s = XmStringCreateLocalized(const_cast<char *>(" Choose... "));
   Widget choose = XtVaCreateManagedWidget(
      "choose", xmPushButtonWidgetClass, form, XmNlabelString, s, XmNleftAttachment,
      XmATTACH_WIDGET, XmNleftWidget, prompt.text, XmNleftOffset, 10, XmNtopAttachment,
      XmATTACH_WIDGET, XmNtopWidget, label, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
      XmATTACH_FORM, nullptr);
   XmStringFree(s);
   XtAddCallback(choose, XmNactivateCallback, DialogPromptChoose, nullptr);
   XtAddCallback(XmMessageBoxGetChild(prompt.box, XmDIALOG_OK_BUTTON), XmNactivateCallback,
                 DialogPromptOk, nullptr);
}


// The path is freed as soon as function returns, so function must copy what it keeps. On cancel it
// is not called.
void
DialogBrowse(Widget, XtPointer data, XtPointer)
{
   BrowseBinding *b = static_cast<BrowseBinding *>(data);
   char *path = GX_FileSelection(b->title, b->parent, b->typeMask, nullptr);

   if (path != nullptr) {
      b->function(b->data, path);
      free(path);
   }
}


void
DialogBrowseDestroyed(Widget, XtPointer data, XtPointer)
{
   BrowseBinding *b = static_cast<BrowseBinding *>(data);
   free(b->title);
   free(b);
}


void
DialogQuestionPressed(Widget w, XtPointer data, XtPointer)
{
   static_cast<QuestionAnswer *>(data)->pressed = w;
}


void
DialogSetShellTitle(Widget dialog, const char *title)
{
   XtVaSetValues(XtParent(dialog), XmNtitle, title, nullptr);
}

} // namespace


// With configuration "web", kind "Question" gives "Ostrel Question (web)" and an empty kind gives
// "Ostrel (web)". kind must not be null, as its first byte is read.
void
GX_DialogTitle(const char *kind, char *title, size_t size)
{
   char *name = GX_GetConfigName();

   if (name != nullptr) {
      snprintf(title, size, "Ostrel%s%s (%s)", kind[0] != 0 ? " " : "", kind, name);
   } else {
      snprintf(title, size, "Ostrel%s%s", kind[0] != 0 ? " " : "", kind);
   }
   free(name);
}


// The flag must stay alive until GX_RemoveUnmapWait is called with the same dialog and flag; Xt
// removes a callback only when function and data both match.
void
GX_AddUnmapWait(Widget dialog, volatile uint8_t *flag)
{
   *flag = 0;
   XtAddCallback(dialog, XmNunmapCallback, DialogUnmapped, const_cast<uint8_t *>(flag));
}


void
GX_RemoveUnmapWait(Widget dialog, volatile uint8_t *flag)
{
   XtRemoveCallback(dialog, XmNunmapCallback, DialogUnmapped, const_cast<uint8_t *>(flag));
}


void
GX_RunModal(Widget dialog)
{
   volatile uint8_t done = 0;

   // Attached before the dialog is managed, so that no unmap is missed, and detached afterwards
   // because done lives on this stack frame while the dialog may be shown again.
   GX_AddUnmapWait(dialog, &done);
   XtManageChild(dialog);
   GX_ModalLoop(&done);
   GX_RemoveUnmapWait(dialog, &done);
}


char *
GX_FileSelection(const char *title, Widget parent, uint8_t typeMask, const char *preset)
{
   volatile uint8_t done = 0;
   char *result = nullptr;
   Widget dialog =
      XmCreateFileSelectionDialog(parent, const_cast<char *>("fileSelection"), nullptr, 0);

   XtVaSetValues(dialog, XmNresizePolicy, XmRESIZE_GROW, XmNfileTypeMask, typeMask, nullptr);
   XtUnmanageChild(XmFileSelectionBoxGetChild(dialog, XmDIALOG_HELP_BUTTON));
   GX_AddUnmapWait(dialog, &done);
   XtAddCallback(dialog, XmNokCallback, DialogFileOk, &result);
   DialogSetShellTitle(dialog, title != nullptr ? title : "");
   XtManageChild(dialog);
   if (preset != nullptr) {
      Widget field = XmFileSelectionBoxGetChild(dialog, XmDIALOG_TEXT);
      char joined[kPresetMax];
      // A preset with a slash is taken as it is. A bare name is appended to what the field shows:
      // "/vms/" and "a.dsk" give "/vms/a.dsk". Text beyond 999 bytes is cut.
      if (strchr(preset, '/') != nullptr) {
         snprintf(joined, sizeof joined, "%s", preset);
      } else {
         char *dir = XmTextFieldGetString(field);
         snprintf(joined, sizeof joined, "%s%s", dir != nullptr ? dir : "", preset);
         XtFree(dir);
      }
      XtVaSetValues(field, XmNvalue, joined, XmNcursorPosition, (XmTextPosition)strlen(joined),
                    nullptr);
   }
   GX_ModalLoop(&done);
   GX_RemoveUnmapWait(dialog, &done);
   XtRemoveCallback(dialog, XmNokCallback, DialogFileOk, &result);
   XtDestroyWidget(dialog);
   return result;
}


// On Cancel, or with size 0, buffer is left untouched. The text field is not reset between calls,
// so it opens with whatever the previous prompt left in it.
bool
GX_FileNamePrompt(const char *labelText, size_t size, char *buffer)
{
   volatile uint8_t done = 0;

   if (prompt.shell == nullptr) {
      DialogBuildPrompt();
   }
   GX_SetLabel(XtNameToWidget(prompt.box, "*label"), labelText);
   prompt.ok = 0;
   GX_AddUnmapWait(prompt.box, &done);
   XtManageChild(prompt.box);
   GX_ModalLoop(&done);
   GX_RemoveUnmapWait(prompt.box, &done);
   if (prompt.ok && size > 0) {
      snprintf(buffer, size, "%s", prompt.value != nullptr ? prompt.value : "");
   }
   // XtFree accepts null, which is the case after Cancel. Clearing value keeps the next cancelled
   // prompt from freeing the same string again.
   XtFree(prompt.value);
   prompt.value = nullptr;
   return prompt.ok != 0;
}


// title is copied, so the caller may drop its own. parent and data are kept as given and must stay
// valid as long as the widget can be pressed.
void
GX_AddBrowseCallback(Widget widget, const char *listName, const char *title, Widget parent,
                     void (*function)(void *data, const char *path), void *data, uint8_t typeMask)
{
   BrowseBinding *b = static_cast<BrowseBinding *>(calloc(1, sizeof *b));

   if (b == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(548)", __LINE__);
   }
   b->title = title != nullptr ? strdup(title) : nullptr;
   b->parent = parent;
   b->function = function;
   b->data = data;
   b->typeMask = typeMask;
   XtAddCallback(widget, listName, DialogBrowse, b);
   XtAddCallback(widget, XmNdestroyCallback, DialogBrowseDestroyed, b);
}


// Setting the resource does not run the selection callbacks, so they are called by hand. Only
// item_or_text is filled in and the rest is zero, so callbacks can rely on nothing else; item is
// freed after they have run.
void
GX_ComboSelectItem(Widget combo, const char *text)
{
   XmString item = XmStringCreateLocalized(const_cast<char *>(text));
   XmComboBoxCallbackStruct cb;

   XtVaSetValues(combo, XmNselectedItem, item, nullptr);
   memset(&cb, 0, sizeof cb);
   cb.item_or_text = item;
   XtCallCallbacks(combo, XmNselectionCallback, &cb);
   XmStringFree(item);
}


// The list ends at a null key. The box's own buttons are hidden and one button per answer is
// added; Motif unmanages the box when one is activated, which ends the loop.
int
GX_QuestionDialog(const MsgButtonList *buttons, const char *text, Widget parent)
{
   volatile uint8_t done = 0;
   QuestionAnswer answer = {nullptr};
   char title[1000];
   Widget dialog = XmCreateQuestionDialog(parent, const_cast<char *>("question"), nullptr, 0);
   Widget standard[3] = {XmMessageBoxGetChild(dialog, XmDIALOG_OK_BUTTON),
                         XmMessageBoxGetChild(dialog, XmDIALOG_CANCEL_BUTTON),
                         XmMessageBoxGetChild(dialog, XmDIALOG_HELP_BUTTON)};

   for (Widget b : standard) {
      XtUnmanageChild(b);
      XtAddCallback(b, XmNactivateCallback, DialogQuestionPressed, &answer);
   }
   XmString s =
      XmStringCreateLtoR(const_cast<char *>(text), const_cast<char *>(XmFONTLIST_DEFAULT_TAG));
   XtVaSetValues(dialog, XmNmessageString, s, XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL,
                 nullptr);
   XmStringFree(s);
   GX_AddUnmapWait(dialog, &done);
   // Only the answers end the question: the window manager's close does nothing.
   GX_DialogTitle("Question", title, sizeof title);
   XtVaSetValues(XtParent(dialog), XmNdeleteResponse, XmDO_NOTHING, XmNtitle, title, nullptr);

   int count = 0;
   Widget added[64];
   for (; buttons[count].key != nullptr && count < 64; count++) {
      // Answers are labels of the message layer: configurable under their keys.
      const char *label = Config_GetString(buttons[count].label, "%s", buttons[count].key);
      added[count] = GX_CreateLabelled(buttons[count].key, xmPushButtonGadgetClass, dialog, label,
                                       DialogQuestionPressed, &answer);
   }
   XtManageChild(dialog);
   GX_ModalLoop(&done);
   GX_RemoveUnmapWait(dialog, &done);

   // The hidden OK stands for the first answer and Cancel for the last: with three answers they
   // give 0 and 2. With no button pressed the result stays -1.
   int result = -1;
   if (answer.pressed == standard[0]) {
      result = 0;
   } else if (answer.pressed == standard[1]) {
      result = count - 1;
   } else {
      for (int i = 0; i < count; i++) {
         if (answer.pressed == added[i]) {
            result = i;
         }
      }
   }
   XtDestroyWidget(XtParent(dialog));
   return result;
}


Widget
GX_CreateInFrame(const char *name, WidgetClass widgetClass, Widget parent, const char *frameName)
{
   Widget frame = XtVaCreateManagedWidget(frameName, xmFrameWidgetClass, parent, nullptr);
   return XtVaCreateManagedWidget(name, widgetClass, frame, nullptr);
}


// A null label shows as empty text. The widget copies the compound string, so it is freed at once.
// Plain labels pass a null activate, since they have no activate callback.
Widget
GX_CreateLabelled(const char *name, WidgetClass widgetClass, Widget parent, const char *label,
                  XtCallbackProc activate, XtPointer data)
{
   XmString s = XmStringCreateLocalized(const_cast<char *>(label != nullptr ? label : ""));
   Widget w = XtVaCreateManagedWidget(name, widgetClass, parent, XmNlabelString, s, nullptr);
   XmStringFree(s);
   if (activate != nullptr) {
      XtAddCallback(w, XmNactivateCallback, activate, data);
   }
   return w;
}


void
GX_SetLabel(Widget w, const char *text)
{
   XmString s = XmStringCreateLocalized(const_cast<char *>(text != nullptr ? text : ""));
   XtVaSetValues(w, XmNlabelString, s, nullptr);
   XmStringFree(s);
}


Widget
GX_CreatePushButton(const char *label, const char *name, Widget parent, XtCallbackProc activate,
                    XtPointer data)
{
   return GX_CreateLabelled(name, xmPushButtonWidgetClass, parent, label, activate, data);
}


Widget
GX_CreateFormButton(const char *label, const char *name, Widget parent, const char *formName,
                    XtCallbackProc activate, XtPointer data)
{
   Widget form = XtVaCreateManagedWidget(formName, xmFormWidgetClass, parent, nullptr);
   return GX_CreateLabelled(name, xmPushButtonGadgetClass, form, label, activate, data);
}


Widget
GX_CreateFormLabel(const char *text, const char *name, Widget parent, const char *formName)
{
   Widget form = XtVaCreateManagedWidget(formName, xmFormWidgetClass, parent, nullptr);
   return GX_CreateLabelled(name, xmLabelGadgetClass, form, text, nullptr, nullptr);
}


// A device "hda" of type "Disk" reads "hda  Disk", or "hda  Not Installed" when absent; without a
// name only the second part is shown. Configured texts replace these defaults: typeKey "ide" is
// looked up as "ideMsg".
char *
GX_DeviceEntryText(bool present, const char *typeLabel, const char *typeKey, const char *name)
{
   // The store keeps the text; it is not ours to free.
   const char *text = present ? Config_GetString(typeLabel, "%sMsg", typeKey)
                              : Config_GetString("Not Installed", "Add...Msg");
   char label[1000];

   if (name != nullptr && name[0] != 0) {
      snprintf(label, sizeof label, "%s  %s", name, text != nullptr ? text : "");
   } else {
      snprintf(label, sizeof label, "%s", text != nullptr ? text : "");
   }
   return strdup(label);
}


void
GX_DeviceEntryLabel(bool present, const char *typeLabel, const char *typeKey, const char *name,
                    XmString *outLabel, XmString *outDetail)
{
   char *text = GX_DeviceEntryText(present, typeLabel, typeKey, name);

   *outLabel = XmStringCreateLocalized(text != nullptr ? text : const_cast<char *>(""));
   *outDetail = XmStringCreateLocalized(const_cast<char *>(""));
   free(text);
}


// Orders null before every string, the empty one included, and takes two nulls as equal.
int
GX_StrCmpNull(const char *a, const char *b)
{
   if (a == nullptr || b == nullptr) {
      return a == b ? 0 : (a == nullptr ? -1 : 1);
   }
   return strcmp(a, b);
}


// Only mode "r" is accepted. The caller owns the returned descriptor. A command the shell cannot
// run still gives a descriptor, and the shell's complaint arrives through it.
int
GX_ShellPipe(const char *command, const char *mode)
{
   int fds[2];

   if (strcmp(mode, "r") != 0) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(548)", __LINE__);
   }
   if (pipe(fds) < 0) {
      return -1;
   }
   pid_t pid = fork();
   if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return -1;
   }
   if (pid == 0) {
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_handler = SIG_DFL;
      sigfillset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      // Exec resets handlers but keeps ignored signals ignored, so each is set back to its default
      // here. The calls for SIGKILL and SIGSTOP fail without effect.
      for (int sig = 1; sig <= 64; sig++) {
         sigaction(sig, &sa, nullptr);
      }
      close(fds[0]);
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      // If the write end already is descriptor 1 or 2, closing it would cut off the output just
      // arranged; from 3 up it is a spare copy.
      if (fds[1] > STDERR_FILENO) {
         close(fds[1]);
      }
      close(STDIN_FILENO);
      Host_PrepareChild();
      execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
      _exit(1);
   }
   // The reader sees end of file only once every write end is closed, the parent's own included.
   close(fds[1]);
   return fds[0];
}
