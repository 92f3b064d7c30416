/*
 * EditorWidgets.cpp --
 *
 *    Widget shortcuts the configuration editor's panels build their
 *    outline entries and forms with.
 */
#include "gui/GuiX.h"
#include "gui/editor/EditorInt.h"

#include <initializer_list>

#include <Xm/ComboBox.h>
#include <Xm/Frame.h>
#include <Xm/IconG.h>
#include <Xm/LabelG.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/TextF.h>

#include "gui/DialogUtil.h"
#include "lib/config/Config.h"

// Builds the Motif pieces that the editor's panels assemble: an outline entry, a titled frame and
// a message box with Install and Remove. The rest converts between C strings and XmStrings for
// combo boxes and checks disk paths. Entries and frames come back unmanaged, so the caller can
// finish them before calling XtManageChild. XmStrings made here are freed here once the widget has
// its own copy, while text returned by Editor_ItemText belongs to the caller.
Widget
Editor_CreateEntry(Widget container, Widget parentEntry, const char *name, const char *label,
                   void *userData)
{
   XmString text = XmStringCreateLocalized(const_cast<char *>(label));
   XmString empty = XmStringCreateLocalized(const_cast<char *>(""));
   Widget entry = XtVaCreateWidget(name, xmIconGadgetClass, container, XmNentryParent, parentEntry,
                                   XmNlabelString, text, XmNdetailCount, 1, XmNdetail, &empty,
                                   XmNuserData, userData, nullptr);
   XmStringFree(text);
   XmStringFree(empty);
   return entry;
}


void
Editor_SetEntryLabel(Widget entry, bool present, const char *typeLabel, const char *typeKey,
                     const char *prefix)
{
   XmString label, detail;

   GX_DeviceEntryLabel(present, typeLabel, typeKey, prefix, &label, &detail);
   XtVaSetValues(entry, XmNlabelString, label, XmNdetailCount, 1, XmNdetail, &detail, nullptr);
   XmStringFree(label);
   XmStringFree(detail);
}


Widget
Editor_CreateFrame(Widget detail, const char *name, const char *title)
{
   Widget frame =
      XtVaCreateWidget(name, xmFrameWidgetClass, detail, XmNtopAttachment, XmATTACH_FORM,
                       XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                       XmNbottomAttachment, XmATTACH_FORM, nullptr);
   // Managing the frame then gives it a size and place in detail without showing it, so several
   // frames can fill the same area.
   XtSetMappedWhenManaged(frame, False);
   XmString text = XmStringCreateLocalized(const_cast<char *>(title));
   XtVaCreateManagedWidget("title", xmLabelGadgetClass, frame, XmNchildType, XmFRAME_TITLE_CHILD,
                           XmNlabelString, text, nullptr);
   XmStringFree(text);
   return frame;
}


Widget
Editor_CreateInstallBox(Widget frame, Widget *install, Widget *remove, XtCallbackProc installCb,
                        XtCallbackProc removeCb, void *data)
{
   Widget mb = XtVaCreateManagedWidget("mb", xmMessageBoxWidgetClass, frame, XmNdialogType,
                                       XmDIALOG_TEMPLATE, nullptr);
   // The template box may lack some of these buttons, hence the null check; hiding the others
   // leaves only Install and Remove in the row.
   for (unsigned char child : {XmDIALOG_OK_BUTTON, XmDIALOG_CANCEL_BUTTON, XmDIALOG_HELP_BUTTON}) {
      Widget w = XmMessageBoxGetChild(mb, child);
      if (w != nullptr) {
         XtUnmanageChild(w);
      }
   }
   *install =
      GX_CreatePushButton(Config_GetString("Install", "AddMsg"), "Install", mb, installCb, data);
   *remove =
      GX_CreatePushButton(Config_GetString("Remove", "RemoveMsg"), "Remove", mb, removeCb, data);
   return mb;
}


void
Editor_ComboSetItems(Widget combo, const char *const *labels, int count)
{
   for (int i = 0; i < count; i++) {
      XmString item = XmStringCreateLocalized(const_cast<char *>(labels[i]));
      // Position 0 appends, so the labels keep their order, and False lets duplicates in. Items
      // already in the list stay.
      XmComboBoxAddItem(combo, item, 0, False);
      XmStringFree(item);
   }
}


// The result is never null and is always heap memory for XtFree, even for a null item or a failed
// conversion, which both give an empty string.
char *
Editor_ItemText(XmString item)
{
   if (item == nullptr) {
      return XtNewString("");
   }
   char *text = static_cast<char *>(
      XmStringUnparse(item, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
   return text != nullptr ? text : XtNewString("");
}


bool
Editor_IsDiskDevice(const char *path)
{
   PathKind kind = PanelModel_PathKind(path);
   return kind == PATH_DEVICE || kind == PATH_REGULAR;
}


Widget
Editor_ComboField(Widget combo)
{
   return XtNameToWidget(combo, "*Text");
}


void
Editor_ComboSetText(Widget combo, const char *text)
{
   Widget field = Editor_ComboField(combo);
   if (field != nullptr) {
      // Motif runs the field's value-changed callbacks here, so a caller that has attached one
      // must make it ignore this change, as MiscRefresh does with its refreshing flag.
      XmTextFieldSetString(field, const_cast<char *>(text != nullptr ? text : ""));
      // With the cursor at the end, the tail of a long path is what stays in view.
      XmTextFieldSetInsertionPosition(field, XmTextFieldGetLastPosition(field));
   }
}
