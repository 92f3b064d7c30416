/*
 * Toolbar.cpp --
 *
 *    Tooltips (a borderless popup shown half a second after the pointer
 *    entered a widget) and the toolbar's two-faced push buttons, which
 *    show a text or a picture for each of their two faces.
 */
#include "gui/GuiX.h"
#include "gui/DialogUtil.h"

#include <cstdlib>
#include <cstring>

#include <Xm/DialogS.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>

namespace {

// Drives a tooltip from pointer events: entering the widget starts a one-shot timer, the timer
// places and manages the popup, and leaving, pressing or releasing cancels both. A toolbar button
// owns one such tooltip and keeps copies of two labels and two tips, with face as the index of the
// pair in use. Whether it shows text or pictures is not stored here but read back from the
// widget's label type. Toggling the face or the icons therefore updates the tip and then whichever
// form of label is showing.
const unsigned long kTooltipDelayMs = 500;

} // namespace

// The timer is 0 when none is pending, and TooltipEvent and GX_TooltipHide rely on that. The popup
// is the template dialog; its position and its destruction go through its parent shell.
struct Tooltip {
   Widget popup;
   Widget label;
   Widget widget;
   char *text;
   XtIntervalId timer;
};

// The structure comes from calloc, so a new button starts on face 0. A picture that was not given
// or could not be read stays 0.
struct ToolbarButton {
   Widget button;
   Tooltip *tooltip;
   int32_t face;
   char *label[2];
   char *tip[2];
   Pixmap pixmap[2];
   Pixmap armPixmap[2];
   Pixmap insensitivePixmap[2];
};

namespace {

char *
ToolbarCopy(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}


void
TooltipShow(XtPointer data, XtIntervalId *)
{
   Tooltip *t = static_cast<Tooltip *>(data);
   Dimension w = 0, h = 0;
   Position rx = 0, ry = 0;

   // An Xt timeout fires once, so its id is spent here; left in place, GX_TooltipHide would remove
   // a timer that no longer exists.
   t->timer = 0;
   XtVaGetValues(t->widget, XmNwidth, &w, XmNheight, &h, nullptr);
   XtTranslateCoords(t->widget, 0, 0, &rx, &ry);
   // The popup's left edge goes to the middle of the widget and its top 5 pixels below it: a 40 by
   // 24 widget at 100, 200 on the screen gets its tip at 120, 229.
   XtVaSetValues(XtParent(t->popup), XmNx, (Position)(rx + w / 2), XmNy, (Position)(ry + h + 5),
                 nullptr);
   XtManageChild(t->popup);
}


void
TooltipEvent(Widget, XtPointer data, XEvent *event, Boolean *)
{
   Tooltip *t = static_cast<Tooltip *>(data);

   if (event->type == EnterNotify) {
      // At most one timer is pending, and none is started while the tip is up.
      if (t->timer == 0 && !XtIsManaged(t->popup)) {
         t->timer = XtAppAddTimeOut(XtWidgetToApplicationContext(t->widget), kTooltipDelayMs,
                                    TooltipShow, t);
      }
   } else {
      GX_TooltipHide(t);
   }
}


void
ToolbarDisarmed(Widget, XtPointer data, XtPointer)
{
   GX_TooltipHide(static_cast<Tooltip *>(data));
}


Pixmap
ToolbarPixmap(Widget w, char **xpm)
{
   Pixmap p = 0;
   if (xpm != nullptr) {
      Display *dpy = XtDisplay(w);
      if (XpmCreatePixmapFromData(dpy, RootWindow(dpy, DefaultScreen(dpy)), xpm, &p, nullptr,
                                  nullptr) != XpmSuccess) {
         p = 0; // the button keeps working with its text
      }
   }
   return p;
}


void
ToolbarShowPictures(ToolbarButton *b)
{
   int f = b->face;
   XtVaSetValues(b->button, XmNlabelType, XmPIXMAP, XmNlabelPixmap, b->pixmap[f], XmNarmPixmap,
                 b->armPixmap[f], XmNlabelInsensitivePixmap, b->insensitivePixmap[f], nullptr);
}


bool
ToolbarShowsPicture(const ToolbarButton *b)
{
   // XmNlabelType is an unsigned char resource, and XtVaGetValues writes exactly that size, so the
   // variable must have this type.
   unsigned char type = XmSTRING;
   XtVaGetValues(b->button, XmNlabelType, &type, nullptr);
   return type == XmPIXMAP;
}

} // namespace


Tooltip *
GX_TooltipCreate(Widget shell, Widget widget, const char *text)
{
   Tooltip *t = static_cast<Tooltip *>(calloc(1, sizeof *t));

   if (t == nullptr) {
      return nullptr;
   }
   t->widget = widget;
   t->text = ToolbarCopy(text);
   t->popup = XmCreateTemplateDialog(shell, const_cast<char *>("tooltip"), nullptr, 0);
   XtUnmanageChild(XmMessageBoxGetChild(t->popup, XmDIALOG_SEPARATOR));
   // Override-redirect is set on the shell, so the window manager neither decorates nor places the
   // tip.
   XtVaSetValues(XtParent(t->popup), XmNoverrideRedirect, True, nullptr);
   // With the default position left on, Motif would centre the dialog over its parent as it is
   // managed and undo the place TooltipShow chose.
   XtVaSetValues(t->popup, XmNdefaultPosition, False, XmNmarginWidth, 0, XmNmarginHeight, 0,
                 nullptr);
   t->label = XtVaCreateManagedWidget("label", xmLabelGadgetClass, t->popup, nullptr);
   GX_SetLabel(t->label, text != nullptr ? text : "ToolTip");
   XtAddEventHandler(widget,
                     EnterWindowMask | LeaveWindowMask | ButtonPressMask | ButtonReleaseMask, False,
                     TooltipEvent, t);
   return t;
}


void
GX_TooltipDestroy(Tooltip *t)
{
   if (t == nullptr) {
      return;
   }
   // A timer left pending would call TooltipShow with the freed structure.
   if (t->timer != 0) {
      XtRemoveTimeOut(t->timer);
   }
   // Xt matches a handler by procedure and client data, so both must be the ones GX_TooltipCreate
   // registered.
   XtRemoveEventHandler(t->widget,
                        EnterWindowMask | LeaveWindowMask | ButtonPressMask | ButtonReleaseMask,
                        False, TooltipEvent, t);
   // Destroying the shell takes the popup and its label along.
   XtDestroyWidget(XtParent(t->popup));
   free(t->text);
   free(t);
}


void
GX_TooltipSetText(Tooltip *t, const char *text)
{
   if (t->text != nullptr) {
      // The copy is made before the old text is freed, so a caller may pass t->text itself.
      char *copy = ToolbarCopy(text);
      free(t->text);
      t->text = copy;
   }
   GX_SetLabel(t->label, text);
}


void
GX_TooltipHide(Tooltip *t)
{
   if (t->timer != 0) {
      XtRemoveTimeOut(t->timer);
      t->timer = 0;
   }
   XtUnmanageChild(t->popup);
}


ToolbarButton *
GX_ToolbarButtonCreate(Widget parent, Widget shell, const char *label0, const char *tip0,
                       const char *label1, const char *tip1, char **pixmap0, char **armPixmap0,
                       char **insensitivePixmap0, char **pixmap1, char **armPixmap1,
                       char **insensitivePixmap1, XtCallbackProc activate, XtPointer data)
{
   ToolbarButton *b = static_cast<ToolbarButton *>(calloc(1, sizeof *b));

   if (b == nullptr) {
      return nullptr;
   }
   b->button = XtVaCreateManagedWidget("button", xmPushButtonWidgetClass, parent, nullptr);
   b->pixmap[0] = ToolbarPixmap(b->button, pixmap0);
   b->armPixmap[0] = ToolbarPixmap(b->button, armPixmap0);
   b->insensitivePixmap[0] = ToolbarPixmap(b->button, insensitivePixmap0);
   b->pixmap[1] = ToolbarPixmap(b->button, pixmap1);
   b->armPixmap[1] = ToolbarPixmap(b->button, armPixmap1);
   b->insensitivePixmap[1] = ToolbarPixmap(b->button, insensitivePixmap1);
   b->label[0] = ToolbarCopy(label0);
   b->label[1] = ToolbarCopy(label1);
   b->tip[0] = ToolbarCopy(tip0);
   b->tip[1] = ToolbarCopy(tip1);
   GX_SetLabel(b->button, label0);
   b->tooltip = GX_TooltipCreate(shell, b->button, tip0);
   XtAddCallback(b->button, XmNdisarmCallback, ToolbarDisarmed, b->tooltip);
   if (activate != nullptr) {
      XtAddCallback(b->button, XmNactivateCallback, activate, data);
   }
   return b;
}


void
GX_ToolbarButtonToggleFace(ToolbarButton *b)
{
   // Flips between 0 and 1; the tip and the label below are picked with the new value.
   b->face = 1 - b->face;
   GX_TooltipSetText(b->tooltip, b->tip[b->face]);
   if (ToolbarShowsPicture(b)) {
      ToolbarShowPictures(b);
   } else {
      GX_SetLabel(b->button, b->label[b->face]);
   }
}


void
GX_ToolbarButtonToggleIcons(ToolbarButton *b)
{
   GX_TooltipSetText(b->tooltip, b->tip[b->face]);
   if (ToolbarShowsPicture(b)) {
      // Back to text: the label is set again because the face may have changed while pictures were
      // showing.
      XtVaSetValues(b->button, XmNlabelType, XmSTRING, nullptr);
      GX_SetLabel(b->button, b->label[b->face]);
   } else {
      ToolbarShowPictures(b);
   }
}


void
GX_ToolbarButtonSetTexts(ToolbarButton *b, const char *label0, const char *tip0, const char *label1,
                         const char *tip1)
{
   free(b->label[0]);
   free(b->tip[0]);
   b->label[0] = ToolbarCopy(label0);
   b->tip[0] = ToolbarCopy(tip0);
   free(b->label[1]);
   free(b->tip[1]);
   // Without a second label the second tip is dropped too, even if one was passed.
   b->label[1] = label1 != nullptr ? ToolbarCopy(label1) : nullptr;
   b->tip[1] = label1 != nullptr ? ToolbarCopy(tip1) : nullptr;
   GX_SetLabel(b->button, b->label[b->face]);
   GX_TooltipSetText(b->tooltip, b->tip[b->face]);
}


int
GX_ToolbarButtonGetFace(const ToolbarButton *b)
{
   return b->face;
}


Widget
GX_ToolbarButtonGetWidget(const ToolbarButton *b)
{
   return b->button;
}


void
GX_ToolbarButtonSetSensitive(ToolbarButton *b, bool sensitive)
{
   if (!sensitive) {
      // This also cancels a pending timer, since TooltipShow does not look at sensitivity and
      // would still put up a tip for the disabled button.
      GX_TooltipHide(b->tooltip);
   }
   XtSetSensitive(b->button, sensitive ? True : False);
}
