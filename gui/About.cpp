/*
 * About.cpp --
 *
 *    The About box (name and value rows beside the logo, which opens the
 *    product's home page) and the new-machine chooser (the wizard, the
 *    configuration editor, opening a file, or one of the recently used
 *    configurations).
 */
#include "gui/GuiX.h"
#include "gui/About.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/LabelG.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SeparatoG.h>
#include <Xm/ToggleB.h>

#include "gui/Commands.h"
#include "gui/ConfigFile.h"
#include "gui/DeviceEdit.h"
#include "gui/DialogUtil.h"
#include "gui/GuiStart.h"
#include "gui/MainWindow.h"
#include "gui/RecentMenu.h"

namespace {

// Puts up two Motif dialogs that are built on first use, kept in file-level variables and shown
// again on later calls. An entry function builds its box if needed, clears a closed flag, manages
// the box and waits in GX_ModalLoop on that flag, which was also handed to GX_AddUnmapWait at
// build time. Closing a box thus means unmanaging it from a callback. The chooser's callbacks
// share one struct, in which the radio buttons and the recent list clear each other, so that OK
// finds a single choice.
Widget aboutBox;
volatile uint8_t aboutClosed;

// State of the one chooser dialog, shared by its callbacks. The first count entries of paths are
// strings owned here, in the same order as the rows of the list, so list position p belongs to
// paths[p - 1]. The result field becomes the return value of GX_ChooseNewMachine.
struct Chooser {
   Widget box;
   Widget list;
   Widget wizard;
   Widget editor;
   Widget open;
   char *paths[MRU_MAX_ENTRIES];
   int count;
   bool result;
   volatile uint8_t closed;
};
Chooser chooser;


// Hides the box but does not destroy it, because aboutBox is reused by the next GX_AboutBox call.
void
AboutOk(Widget, XtPointer, XtPointer)
{
   XtUnmanageChild(aboutBox);
}


void
AboutLogo(Widget, XtPointer, XtPointer)
{
   GX_OpenHomePage();
}


// Lays the box out from the bottom up, since an attachment can only name a widget that already
// exists: OK button, separator above it, then the form with the rows and the logo. The logo button
// goes on using the caller's pixmap, so that has to stay valid as long as the box does.
void
AboutBuild(Pixmap logo, const AboutRow *rows)
{
   aboutBox = XmCreateTemplateDialog(GX_MW->topShell, const_cast<char *>("about"), nullptr, 0);
   XtUnmanageChild(XmMessageBoxGetChild(aboutBox, XmDIALOG_SEPARATOR));
   XtVaSetValues(aboutBox, XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL, nullptr);
   // The title belongs to the dialog shell, which is the parent of the template dialog.
   XtVaSetValues(XtParent(aboutBox), XmNtitle, "About Ostrel", nullptr);
   Widget form = XtVaCreateWidget("form", xmFormWidgetClass, aboutBox, XmNmarginWidth, 15,
                                  XmNmarginHeight, 15, nullptr);
   Widget ok = XtVaCreateManagedWidget("ok", xmPushButtonWidgetClass, form, XmNbottomAttachment,
                                       XmATTACH_FORM, XmNleftAttachment, XmATTACH_POSITION,
                                       XmNleftPosition, 50, nullptr);
   GX_SetLabel(ok, "  OK  ");
   XtAddCallback(ok, XmNactivateCallback, AboutOk, nullptr);
   Widget sep =
      XtVaCreateManagedWidget("separator", xmSeparatorGadgetClass, form, XmNleftAttachment,
                              XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
                              XmATTACH_WIDGET, XmNbottomWidget, ok, XmNbottomOffset, 15, nullptr);
   Widget form2 = XtVaCreateWidget(
      "form2", xmFormWidgetClass, form, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
      XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_WIDGET,
      XmNbottomWidget, sep, XmNbottomOffset, 10, nullptr);
   // The value column is created before the name column because the latter attaches to its left
   // edge. Names are aligned to their end and values to their beginning, so each pair meets at the
   // 5 pixel gap.
   Widget right = XtVaCreateManagedWidget(
      "right", xmRowColumnWidgetClass, form2, XmNorientation, XmVERTICAL, XmNpacking, XmPACK_COLUMN,
      XmNisAligned, True, XmNentryAlignment, XmALIGNMENT_BEGINNING, XmNtopAttachment, XmATTACH_FORM,
      XmNrightAttachment, XmATTACH_FORM, nullptr);
   Widget left = XtVaCreateManagedWidget(
      "left", xmRowColumnWidgetClass, form2, XmNorientation, XmVERTICAL, XmNpacking, XmPACK_COLUMN,
      XmNisAligned, True, XmNentryAlignment, XmALIGNMENT_END, XmNtopAttachment, XmATTACH_FORM,
      XmNrightAttachment, XmATTACH_WIDGET, XmNrightWidget, right, XmNrightOffset, 5, nullptr);
   for (const AboutRow *r = rows; r->name != nullptr; r++) {
      Widget n = XtVaCreateManagedWidget("name", xmLabelGadgetClass, left, nullptr);
      GX_SetLabel(n, r->name);
      Widget v = XtVaCreateManagedWidget("value", xmLabelGadgetClass, right, nullptr);
      GX_SetLabel(v, r->value);
   }
   Widget logoButton = XtVaCreateManagedWidget(
      "logobutton", xmPushButtonWidgetClass, form2, XmNleftAttachment, XmATTACH_FORM,
      XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 50, XmNrightAttachment, XmATTACH_WIDGET,
      XmNrightWidget, left, XmNrightOffset, 15, XmNlabelType, XmPIXMAP, XmNlabelPixmap, logo,
      nullptr);
   XtAddCallback(logoButton, XmNactivateCallback, AboutLogo, nullptr);
   XtManageChild(form2);
   XtManageChild(form);
   // Centring needs the real sizes, so it comes after the forms are managed. Both buttons start at
   // the 50 percent position and are pulled back by half their size: a logo 120 pixels high gets a
   // top offset of -60. The variables must be of type Dimension, as XtVaGetValues writes through
   // their addresses.
   Dimension h = 0, w = 0;
   XtVaGetValues(logoButton, XmNheight, &h, nullptr);
   XtVaSetValues(logoButton, XmNtopOffset, -(int)(h / 2), nullptr);
   XtVaGetValues(ok, XmNwidth, &w, nullptr);
   XtVaSetValues(ok, XmNleftOffset, -(int)(w / 2), nullptr);
   GX_AddUnmapWait(aboutBox, &aboutClosed);
}


bool
ChooserToggle(Widget t)
{
   return XmToggleButtonGetState(t) != 0;
}


// Runs for the OK button and for a double click in the list. The toggles are asked first, then the
// list; the "open" toggle needs no test of its own, as it falls through to the last branch, as
// does having nothing selected.
void
ChooserChoose(Widget, XtPointer, XtPointer)
{
   // The chooser is taken down before the command starts, so it does not stay up beside whatever
   // that command shows.
   XtUnmanageChild(chooser.box);
   int *positions = nullptr;
   int selected = 0;
   if (ChooserToggle(chooser.wizard)) {
      GX_RunWizard();
   } else if (ChooserToggle(chooser.editor)) {
      // List positions count from 1: with three entries, position 3 loads paths[2]. The range test
      // keeps the index within the filled part of the array.
      GX_NewConfig();
   } else if (XmListGetSelectedPos(chooser.list, &positions, &selected) && selected == 1 &&
              positions[0] >= 1 && positions[0] <= chooser.count) {
      GX_LoadConfig(chooser.paths[positions[0] - 1]);
   } else {
      GX_OpenConfigCommand();
   }
   // XmListGetSelectedPos allocates the position array and the caller frees it. On the other paths
   // the pointer is still null, which XtFree accepts.
   XtFree(reinterpret_cast<char *>(positions));
   GX_ClearDevicesMenuMarks();
}


void
ChooserCancel(Widget, XtPointer, XtPointer)
{
   XtUnmanageChild(chooser.box);
}


// The one callback that turns the result to false; OK and Cancel leave the true that was set
// before the box was shown.
void
ChooserExit(Widget, XtPointer, XtPointer)
{
   chooser.result = false;
   XtUnmanageChild(chooser.box);
}


void
ChooserListSelected(Widget, XtPointer, XtPointer)
{
   for (Widget t : {chooser.wizard, chooser.editor, chooser.open}) {
      // The last False suppresses the value-changed callback. With notification on, ChooserToggled
      // would run and deselect the very row the user has just clicked.
      XmToggleButtonSetState(t, False, False);
   }
}


// Counterpart of ChooserListSelected: using a toggle drops the list selection.
void
ChooserToggled(Widget, XtPointer, XtPointer)
{
   XmListDeselectAllItems(chooser.list);
}


// Adds a left-aligned text line directly above the given widget, which must already exist and be a
// child of the same form.
Widget
ChooserLabel(Widget form, const char *text, Widget below)
{
   Widget l = XtVaCreateManagedWidget(
      "label", xmLabelGadgetClass, form, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
      XmATTACH_FORM, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, below, XmNbottomOffset,
      10, XmNalignment, XmALIGNMENT_BEGINNING, nullptr);
   GX_SetLabel(l, text);
   return l;
}


// Builds the chooser from the bottom up: list, two labels, radio box, top label, each attached to
// the one made before it. The list rows are not filled here but by ChooserFillList at every
// showing.
void
ChooserBuild(void)
{
   Widget shell = XtVaCreatePopupShell("newvm", xmDialogShellWidgetClass, GX_MW->topShell, XmNtitle,
                                       "Ostrel", nullptr);
   chooser.box = XmCreateMessageBox(shell, const_cast<char *>("newvm"), nullptr, 0);
   XtUnmanageChild(XmMessageBoxGetChild(chooser.box, XmDIALOG_HELP_BUTTON));
   XtAddCallback(chooser.box, XmNokCallback, ChooserChoose, nullptr);
   XtAddCallback(chooser.box, XmNcancelCallback, ChooserCancel, nullptr);
   GX_CreatePushButton("Exit", "Exit", chooser.box, ChooserExit, nullptr);

   Widget form =
      XtVaCreateManagedWidget("form", xmFormWidgetClass, chooser.box, XmNmarginWidth, 10, nullptr);
   Arg listArgs[2];
   XtSetArg(listArgs[0], XmNlistSizePolicy, XmCONSTANT); // only at creation
   XtSetArg(listArgs[1], XmNselectionPolicy, XmBROWSE_SELECT);
   chooser.list = XmCreateScrolledList(form, const_cast<char *>("list"), listArgs, 2);
   // A scrolled list sits inside a scrolled window, and that parent is the form's child, so size
   // and attachments go there. An offset of -120 from the middle centres the width of 240; change
   // both together.
   XtVaSetValues(XtParent(chooser.list), XmNwidth, 240, XmNheight, 110, XmNleftAttachment,
                 XmATTACH_POSITION, XmNleftPosition, 50, XmNleftOffset, -120, XmNbottomAttachment,
                 XmATTACH_FORM, XmNbottomOffset, 10, nullptr);
   XtAddCallback(chooser.list, XmNdefaultActionCallback, ChooserChoose, nullptr);
   XtAddCallback(chooser.list, XmNbrowseSelectionCallback, ChooserListSelected, nullptr);
   XtManageChild(chooser.list);
   Widget l1 = ChooserLabel(
      form, "You may also select a recently used configuration:", XtParent(chooser.list));
   Widget l2 = ChooserLabel(form,
                            "For new users, the configuration wizard is the easiest way "
                            "to create a virtual machine.",
                            l1);
   Widget radio = XmCreateRadioBox(form, const_cast<char *>("radio"), nullptr, 0);
   XtVaSetValues(radio, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 10,
                 XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, l2, XmNbottomOffset, 10,
                 nullptr);
   // Each entry points at the Chooser field that receives its widget, so the loop below creates
   // the toggle and stores it in one step.
   struct {
      const char *name, *label;
      Widget *store;
   } toggles[] = {
      {"wizard", "Run the Configuration Wizard.", &chooser.wizard},
      {"editor", "Run the Configuration Editor.", &chooser.editor},
      {"open", "Open an existing configuration.", &chooser.open},
   };
   for (auto &t : toggles) {
      *t.store = XtVaCreateManagedWidget(t.name, xmToggleButtonWidgetClass, radio, nullptr);
      GX_SetLabel(*t.store, t.label);
      XtAddCallback(*t.store, XmNvalueChangedCallback, ChooserToggled, nullptr);
   }
   // The wizard is the initial choice; no notification is needed because nothing is selected in
   // the list yet.
   XmToggleButtonSetState(chooser.wizard, True, False);
   XtManageChild(radio);
   Widget top = XtVaCreateManagedWidget(
      "label", xmLabelGadgetClass, form, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
      XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_WIDGET,
      XmNbottomWidget, radio, XmNbottomOffset, 10, XmNalignment, XmALIGNMENT_BEGINNING, nullptr);
   GX_SetLabel(top, "To run Ostrel, you must first configure a virtual machine.");
   GX_AddUnmapWait(chooser.box, &chooser.closed);
}


// Reloads the list from the recent-files entries at each showing. The old copies are released
// first, using the count from the previous fill, which is zero the first time.
void
ChooserFillList(void)
{
   char *const *entries = MRU_Get(MRU_CONFIG);
   for (int i = 0; i < chooser.count; i++) {
      free(chooser.paths[i]);
      chooser.paths[i] = nullptr;
   }
   chooser.count = 0;
   XmListDeleteAllItems(chooser.list);
   // Entries end at the first null or empty string, or at the array's capacity.
   for (int i = 0; i < MRU_MAX_ENTRIES && entries[i] != nullptr && entries[i][0] != 0; i++) {
      chooser.paths[i] = strdup(entries[i]);
      if (chooser.paths[i] == nullptr) {
         break;
      }
      // Counted only after the copy succeeded, so rows and paths stay in step even when memory
      // runs out midway.
      chooser.count++;
      XmString item = XmStringCreateLocalized(chooser.paths[i]);
      // Position 0 appends at the end, which keeps the row order equal to the order of paths. The
      // list makes its own copy of the string, so it is freed right after.
      XmListAddItemUnselected(chooser.list, item, 0);
      XmStringFree(item);
   }
}

} // namespace


void
GX_AboutBox(Pixmap logo, const AboutRow *rows)
{
   if (aboutBox == nullptr) {
      AboutBuild(logo, rows);
   }
   // Must be cleared before the wait, or a value left from the previous showing could end the loop
   // at once.
   aboutClosed = 0;
   XtManageChild(aboutBox);
   GX_ModalLoop(&aboutClosed);
}


bool
GX_ChooseNewMachine(void)
{
   GX_DispatchEvents();
   if (chooser.box == nullptr) {
      ChooserBuild();
   }
   ChooserFillList();
   // Preset to true so that only ChooserExit has to change it; the flag is likewise reset before
   // the box appears.
   chooser.result = true;
   chooser.closed = 0;
   XtManageChild(chooser.box);
   GX_ModalLoop(&chooser.closed);
   return chooser.result;
}
