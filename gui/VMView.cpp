/*
 * VMView.cpp --
 *
 *    The five views in the middle of the main window: the scrolled VM
 *    view that the display back end paints the guest screen into, and
 *    the four picture views that stand in while no machine runs.  Also
 *    the window services the display back ends call: the VM window, its
 *    scrolling, recentring and fitting, the colormap and the flush.
 */
#include "gui/GuiX.h"
#include "gui/MainWindow.h"

#include <algorithm>
#include <cstdlib>

#include <Xm/DrawingA.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/ScrolledW.h>

#include "core/images/Loader.h"
#include "lib/msg/Log.h"

namespace {

/* The guest screen shown before the first mode is set. */
const Dimension kDefaultWidth = 760;
// GX_FitWindow falls back to this size while the form is at most one pixel each way.
const Dimension kDefaultHeight = 500;
// Set as the scrolled window's shadow and counted twice per axis by GX_FitWindow, so both uses
// must stay equal.
const int kVMViewShadow = 4;

// One picture view's state. The image is loaded once when the view is created, the GC is made by
// the first draw, and width and height are read afresh from the drawing area at every draw.
struct SplashImage {
   XImage *image;
   GC gc;
   Dimension width;
   Dimension height;
};

// Static storage, because the draw callbacks keep pointers to these slots as client data.
SplashImage splashImages[4];
Widget vmScrolled;
// The scrolled window's own clip window: the visible part, whose size decides how the guest screen
// is placed.
Widget vmClip;
// The form that is scrolled inside the clip window and is the parent of the windows
// GX_CreateVMWindow makes.
Widget vmForm;

const char kNoticeText[] =
   "Ostrel\nA virtual PC for Linux hosts.\n\nOpen a configuration to power on a machine.";


// Reads an XPM text from a loader section and turns it into a client-side image. Both buffers are
// freed on every path past the read; a null result has been logged and makes GX_CreatePictureView
// leave out the draw callbacks.
XImage *
VMViewLoadPicture(Display *dpy, int section)
{
   uint8_t *buf = nullptr;
   uint32_t size = 0;

   if (!Loader_ReadSection(section, &buf, &size)) {
      Warning("Cannot load elf section %d for splash screen.\n", section);
      return nullptr;
   }
   // The XPM reader wants a terminated buffer.
   char *text = static_cast<char *>(malloc(size + 1));
   XImage *image = nullptr;
   if (text != nullptr) {
      memcpy(text, buf, size);
      // The section holds exactly size bytes with no terminator of its own, hence the extra byte
      // in the allocation.
      text[size] = 0;
      if (XpmCreateImageFromBuffer(dpy, text, &image, nullptr, nullptr) != XpmSuccess) {
         image = nullptr;
      }
   }
   free(text);
   free(buf);
   if (image == nullptr) {
      Warning("Cannot create splash image from elf section %d\n", section);
   }
   return image;
}


/* Draws the picture centred; a resize or an expose without an event redraws it all. */
void
VMViewDrawPicture(Widget area, XtPointer data, XtPointer callData)
{
   SplashImage *si = static_cast<SplashImage *>(data);
   XmDrawingAreaCallbackStruct *cb = static_cast<XmDrawingAreaCallbackStruct *>(callData);

   // Before realization there is no window to draw in, and a resize callback may come that early.
   if (!XtIsRealized(area) || si->image == nullptr) {
      return;
   }
   Display *dpy = XtDisplay(area);
   Window w = XtWindow(area);
   XtVaGetValues(area, XmNwidth, &si->width, XmNheight, &si->height, nullptr);
   // Creating a GC needs a window, so it waits for the first draw and is then kept.
   if (si->gc == nullptr) {
      XGCValues v;
      v.foreground = BlackPixelOfScreen(XtScreen(area));
      v.background = WhitePixelOfScreen(XtScreen(area));
      si->gc = XCreateGC(dpy, w, GCForeground | GCBackground, &v);
   }
   int ex = 0, ey = 0, ew = si->width, eh = si->height;
   if (cb->reason == XmCR_RESIZE || cb->event == nullptr) {
      // A new size moves the centred picture, so the old pixels must go before it is drawn at its
      // new place.
      XClearWindow(dpy, w);
   } else if (cb->event->type == Expose) {
      ex = cb->event->xexpose.x;
      ey = cb->event->xexpose.y;
      ew = cb->event->xexpose.width;
      eh = cb->event->xexpose.height;
   }
   // The offset turns negative when the picture is larger than the area: a 640 wide picture gives
   // 80 in an 800 wide area and -20 in a 600 wide one.
   int ox = ((int)si->width - si->image->width) / 2;
   int oy = ((int)si->height - si->image->height) / 2;
   // The drawn part is the overlap of the exposed rectangle, the picture and the area. With a 640
   // wide picture in a 600 wide area, a full redraw gives x0 = 0 and x1 = 600, and the source
   // starts at column 0 - (-20) = 20.
   int x0 = std::max({ex, ox, 0});
   int y0 = std::max({ey, oy, 0});
   int x1 = std::min({ex + ew, ox + si->image->width, (int)si->width});
   int y1 = std::min({ey + eh, oy + si->image->height, (int)si->height});
   // An expose wholly outside the picture leaves an empty overlap, and nothing is sent.
   if (x1 > x0 && y1 > y0) {
      XPutImage(dpy, w, si->gc, si->image, x0 - ox, y0 - oy, x0, y0, x1 - x0, y1 - y0);
   }
}


int
VMViewSplashIndex(int section)
{
   switch (section) {
   case LOADER_SECTION_SPLASH:
      return 0;
   case LOADER_SECTION_SPLASH2:
      return 1;
   case LOADER_SECTION_SPLASH3:
      return 2;
   default:
      // Any other section shares the last slot, so only one such section can have a view at a
      // time.
      return 3;
   }
}


/* Recentres on every ConfigureNotify of the clip window. */
void
VMViewRecenterAction(Widget, XEvent *, String *, Cardinal *)
{
   GX_RecenterVMView();
}


/* New position on one axis of a guest screen of size s in a clip window of size c. */
int
VMViewPlace(int pos, int s, int c)
{
   // A screen larger than the clip window keeps its scroll position unless that would leave a gap.
   // With s = 800 and c = 600, position -100 stays, -300 becomes -200 so that the far edge meets
   // the clip window's, and 20 becomes 0.
   int p;
   if (c < s) {
      if (pos + s < c) {
         p = c - s; // no gap on the far side
      } else if (pos > 0) {
         p = 0;
      } else {
         p = pos;
      }
   } else {
      p = (c - s) / 2; // centred
   }
   // A margin of a single pixel, from a clip window two or three pixels larger, is dropped.
   return p == 1 ? 0 : p;
}

} // namespace


Widget
GX_CreatePictureView(Widget parent, const char *name, int section, bool managed)
{
   Widget view = XtVaCreateWidget(name, xmFormWidgetClass, parent, nullptr);
   Widget area = XtVaCreateManagedWidget(
      "area", xmDrawingAreaWidgetClass, view, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
      XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
   SplashImage *si = &splashImages[VMViewSplashIndex(section)];
   si->image = VMViewLoadPicture(XtDisplay(parent), section);
   if (si->image != nullptr) {
      XtAddCallback(area, XmNexposeCallback, VMViewDrawPicture, si);
      XtAddCallback(area, XmNresizeCallback, VMViewDrawPicture, si);
   } else if (section == LOADER_SECTION_SPLASH) {
      // Only the first splash view gets a text in place of a missing picture; the others stay
      // blank.
      Log("GUIX failed to create splash screen\n");
      XmString s = XmStringCreateLtoR(const_cast<char *>(kNoticeText),
                                      const_cast<char *>(XmFONTLIST_DEFAULT_TAG));
      XtVaCreateManagedWidget("notice", xmLabelWidgetClass, area, XmNlabelString, s, XmNx, 20, XmNy,
                              20, nullptr);
      // The label keeps its own copy of the compound string.
      XmStringFree(s);
   }
   if (managed) {
      XtManageChild(view);
   }
   return view;
}


void
GX_AttachView(Widget view, Widget top, Widget bottom, bool setOffsets)
{
   XtVaSetValues(view, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, top, XmNleftAttachment,
                 XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
   if (bottom != nullptr) {
      XtVaSetValues(view, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, bottom, nullptr);
   } else {
      XtVaSetValues(view, XmNbottomAttachment, XmATTACH_FORM, nullptr);
   }
   if (setOffsets) {
      // No gap directly below the toolbar or above a bottom widget; 4 pixels below any other
      // widget and at the form's own edge.
      XtVaSetValues(view, XmNtopOffset, top == GX_MW->toolbar ? 0 : 4, XmNbottomOffset,
                    bottom != nullptr ? 0 : 4, nullptr);
   }
}


void
GX_CreateVMView(Widget parent)
{
   static XtActionsRec actions[] = {
      {const_cast<String>("VmRecenter"), VMViewRecenterAction},
   };

   vmScrolled = XtVaCreateWidget("scrolled", xmScrolledWindowWidgetClass, parent, XmNspacing, 0,
                                 XmNscrollingPolicy, XmAUTOMATIC, XmNscrollBarDisplayPolicy,
                                 XmAS_NEEDED, XmNshadowThickness, kVMViewShadow, nullptr);
   // Binds F10 to no action, which takes the key away from the scrolled window's own translations.
   XtOverrideTranslations(vmScrolled, XtParseTranslationTable("#override\n<Key>F10:\n"));
   XtAppAddActions(XtWidgetToApplicationContext(parent), actions, XtNumber(actions));
   XtVaGetValues(vmScrolled, XmNclipWindow, &vmClip, nullptr);
   if (vmClip != nullptr) {
      // This is how a resize of the visible area reaches GX_RecenterVMView without the display
      // back end's help.
      XtOverrideTranslations(vmClip, XtParseTranslationTable("<Configure> : VmRecenter()\n"));
   }
   vmForm = XtVaCreateManagedWidget("vm", xmFormWidgetClass, vmScrolled, nullptr);
   GX_MW->vmView = vmScrolled;
}


// Leaves exactly one of the five views managed. The others are unmanaged first, so two views never
// compete for the same place in the form.
void
GX_ShowView(Widget view)
{
   Widget views[] = {GX_MW->canvas, GX_MW->splash2, GX_MW->splash3, GX_MW->splash4, GX_MW->vmView};

   for (Widget v : views) {
      if (v == view || !XtIsManaged(v)) {
         continue;
      }
      // The size is noted while the view is still managed, to be given back when it returns.
      if (v == GX_MW->vmView) {
         Dimension w = 0, h = 0;
         XtVaGetValues(v, XmNwidth, &w, XmNheight, &h, nullptr);
         GX_MW->savedViewWidth = w;
         GX_MW->savedViewHeight = h;
      }
      XtUnmanageChild(v);
   }
   if (!XtIsManaged(view)) {
      XtManageChild(view);
      // A saved width of 0 means the VM view has not been hidden yet, so its natural size stands.
      if (view == GX_MW->vmView && GX_MW->savedViewWidth != 0) {
         XtVaSetValues(view, XmNwidth, GX_MW->savedViewWidth, XmNheight, GX_MW->savedViewHeight,
                       nullptr);
      }
   }
}


void
GX_ShowVMView(bool vm)
{
   GX_ShowView(vm ? GX_MW->vmView : GX_MW->idleView);
}


Widget
GX_CreateVMWindow(const char *name, int width, int height, bool managed)
{
   if (GX_MW == nullptr) {
      return nullptr;
   }
   GX_ShowVMView(true);
   // Xt refuses windows of no size; a guest screen is at least one pixel.
   Widget area = XtVaCreateWidget(
      name, xmDrawingAreaWidgetClass, vmForm, XmNwidth, (Dimension)std::max(width, 1), XmNheight,
      (Dimension)std::max(height, 1), XmNmarginWidth, 0, XmNmarginHeight, 0, nullptr);
   if (managed) {
      XtManageChild(area);
   } else {
      // An unmanaged window is still realized, so that the caller has an X window to work with
      // before it is shown.
      XtRealizeWidget(area);
   }
   // Without a realized form above it, a managed area has no window yet, and there are no
   // attributes to change.
   if (XtIsRealized(area)) {
      // The display front end reads its input events itself.
      XSetWindowAttributes attrs;
      // An empty mask withdraws what Xt selected on this window for this connection; other
      // connections' selections are separate.
      attrs.event_mask = 0;
      attrs.do_not_propagate_mask = 0;
      XChangeWindowAttributes(XtDisplay(area), XtWindow(area), CWEventMask | CWDontPropagate,
                              &attrs);
   }
   return area;
}


Widget
GX_GetVMViewWidget(void)
{
   return GX_MW != nullptr ? vmClip : nullptr;
}


void
GX_ScrollVMView(uint16_t x, uint16_t y)
{
   if (GX_MW == nullptr) {
      return;
   }
   // The arguments carry signed offsets in unsigned types: 65526 is read as -10 and passed on as
   // 10.
   XmScrollVisible(vmScrolled, vmForm, (Dimension)(-(int16_t)x), (Dimension)(-(int16_t)y));
}


void
GX_RecenterVMView(void)
{
   if (GX_MW == nullptr || vmClip == nullptr) {
      return;
   }
   // With autofit on, the window follows the guest screen, so there is nothing to centre.
   if (GX_GetAutofit()) {
      GX_FitWindow();
      return;
   }
   Dimension w = 0, h = 0, cw = 0, ch = 0;
   Position x = 0, y = 0;
   // The position is read before the scroll to the origin below changes it.
   XtVaGetValues(vmForm, XmNwidth, &w, XmNheight, &h, XmNx, &x, XmNy, &y, nullptr);
   XtVaGetValues(vmClip, XmNwidth, &cw, XmNheight, &ch, nullptr);
   XmScrollVisible(vmScrolled, vmForm, 0, 0);
   int nx = VMViewPlace(x, w, cw);
   int ny = VMViewPlace(y, h, ch);
   // Negative positions are reached by scrolling, which keeps the scroll bars in step; zero and
   // the positive margins of a centred screen are set directly on the form afterwards.
   XmScrollVisible(vmScrolled, vmForm, (Dimension)std::min(nx, 0), (Dimension)std::min(ny, 0));
   if (nx >= 0) {
      XtVaSetValues(vmForm, XmNx, (Position)nx, nullptr);
   }
   if (ny >= 0) {
      XtVaSetValues(vmForm, XmNy, (Position)ny, nullptr);
   }
}


void
GX_FitWindow(void)
{
   if (GX_MW == nullptr || vmForm == nullptr) {
      return;
   }
   Dimension w = 0, h = 0;
   XtVaGetValues(vmForm, XmNwidth, &w, XmNheight, &h, nullptr);
   if (w <= 1 && h <= 1) {
      w = kDefaultWidth; // nothing shown yet
      h = kDefaultHeight;
   }
   Boolean resize = False;
   XtVaGetValues(GX_MW->topShell, XmNallowShellResize, &resize, nullptr);
   // The shell must accept resize requests from its children for the new size to reach it; the
   // user's setting is put back at the end.
   XtVaSetValues(GX_MW->topShell, XmNallowShellResize, True, nullptr);
   // The shadow lies on both sides, so a 760 by 500 screen needs a scrolled window of 768 by 508.
   XtVaSetValues(vmScrolled, XmNwidth, (Dimension)(w + 2 * kVMViewShadow), XmNheight,
                 (Dimension)(h + 2 * kVMViewShadow), nullptr);
   XtVaSetValues(vmForm, XmNx, 0, XmNy, 0, nullptr);
   XtVaSetValues(GX_MW->topShell, XmNallowShellResize, resize, nullptr);
}


void
GX_SetColormap(Colormap colormap)
{
   // An unrealized shell has no window that could take a colormap.
   if (GX_MW != nullptr && XtIsRealized(GX_MW->topShell)) {
      XSetWindowColormap(XtDisplay(GX_MW->topShell), XtWindow(GX_MW->topShell), colormap);
   }
}


Widget
GX_GetTopShell(void)
{
   return GX_MW != nullptr ? GX_MW->topShell : nullptr;
}


Display *
GX_GetDisplay(void)
{
   return GX_MW != nullptr ? XtDisplay(GX_MW->topShell) : nullptr;
}


void
GX_FlushDisplay(void)
{
   // XmUpdateDisplay works off the pending exposures at once; in full screen this is skipped.
   if (GX_MW != nullptr && !GX_MW->fullScreen) {
      XmUpdateDisplay(GX_MW->topShell);
   }
}


/* The start-up's handlers power the machine off and end the program. */
bool
GX_HandlesDisplayLoss(void)
{
   return true;
}


/* The window services the display back ends call, installed by the
 * machine's wiring. */
const GuiWindowServices GX_WindowServices = {
   GX_CreateVMWindow,  GX_ScrollVMView, GX_RecenterVMView,     GX_SetColormap,
   GX_GetTopShell,     GX_FlushDisplay, GX_HandlesDisplayLoss, GX_ProcessEvents,
   GX_GetVMViewWidget, GX_RaiseWindows, GX_SetFullScreenVT,    GX_FullScreenAtPowerOn,
};
