/*
 * LedBar.cpp --
 *
 *    The indicators' side of the status bar: a row "rcleft" at its right
 *    end with one framed label "led" per indicator, showing a 16 by 16
 *    picture per kind and state (with the label as tooltip) or, with
 *    gui.iconLEDs off, the label on a background of the state's colour.
 *    The row has room for every indicator the machine creates.
 */
#include "gui/GuiX.h"
#include "gui/Led.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/RowColumn.h>

#include "gui/DialogUtil.h"
#include "gui/MainWindow.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// One indicator in the row: the label that shows it, the caller's Led it mirrors and how it is
// drawn. The Led is borrowed, so it has to outlive its entry; dropping the entry does not free it.
struct LedEntry {
   Widget label;
   // This address is the entry's key: lookups compare the pointer, not the kind or the label text.
   Led *led;
   // Fixed when the indicator is added, so a later change of gui.iconLEDs does not alter
   // indicators already in the row.
   bool iconic;
   // Stays null in text mode, because GX_AddLed starts from a zeroed entry and creates a tooltip
   // for iconic entries only.
   Tooltip *tooltip;
};

std::vector<LedEntry> ledTable;
Pixel ledOnPixel, ledOffPixel, ledDisconnectedPixel;
XmFontList ledFontList;
// A flat table indexed by kind * LED_STATES + picture column. With three states, the unlit picture
// of kind 2 is at 2 * 3 + 1 = 7.
Pixmap pictures[LED_KINDS * LED_STATES]; // lit, unlit, disconnected per kind
bool barReady;

/* Picture columns: the order the pictures are made in. */
enum { PICTURE_LIT = 0, PICTURE_UNLIT = 1, PICTURE_DISCONNECTED = 2 };

/* One glyph per kind, '#' drawn in the state's colour. */
const char *const kGlyphs[LED_KINDS][16] = {
   {"................", "................", "................", "................",
    "................", "......####......", ".....######.....", ".....######.....",
    ".....######.....", ".....######.....", "......####......", "................",
    "................", "................", "................", "................"},
   // floppy: a square diskette with its shutter
   {"................", ".############...", ".#...####...##..", ".#...####....#..",
    ".#...####....#..", ".#...........#..", ".#..........#...", ".#############..",
    ".#...........#..", ".#.#########.#..", ".#.#.......#.#..", ".#.#########.#..",
    ".#.#.......#.#..", ".#############..", "................", "................"},
   // disk: a drive box with a light
   {"................", "................", "................", "..############..",
    "..#..........#..", "..#..........#..", "..############..", "..#..........#..",
    "..#.......##.#..", "..#..........#..", "..############..", "................",
    "................", "................", "................", "................"},
   // CD-ROM: a disc
   {"................", ".....######.....", "...##......##...", "..#..........#..",
    ".#............#.", ".#.....##.....#.", "#.....#..#.....#", "#.....#..#.....#",
    ".#.....##.....#.", ".#............#.", "..#..........#..", "...##......##...",
    ".....######.....", "................", "................", "................"},
   // pass-through: a plug
   {"................", ".....#....#.....", ".....#....#.....", "....########....",
    "....#......#....", "....#......#....", "....#......#....", ".....#....#.....",
    "......####......", ".......##.......", ".......##.......", ".......##.......",
    ".......##.......", "................", "................", "................"},
   // serial: a connector with pins
   {"................", "................", "................", ".##############.",
    ".#............#.", ".#.#.#.#.#.#..#.", "..#..........#..", "..#.#.#.#.#..#..",
    "...##########...", "................", "................", "................",
    "................", "................", "................", "................"},
   {"................", "................", "......####......", ".....#....#.....",
    "....#......#....", "....#......#....", "....#......#....", ".....#....#.....",
    "......####......", "................", "................", "................",
    "................", "................", "................", "................"},
   // ethernet: two linked boxes
   {"................", "................", ".#####....#####.", ".#...#....#...#.",
    ".#...#....#...#.", ".#####....#####.", "...#........#...", "...##########...",
    "................", "................", "................", "................",
    "................", "................", "................", "................"},
};

// Indexed by picture column, so the order has to follow PICTURE_LIT, PICTURE_UNLIT,
// PICTURE_DISCONNECTED and not the values of the Led state constants.
const char *const kStateColours[LED_STATES] = {"#40ff40", "#103010", "#999999"};


// Assembles an XPM image in memory for each pair of kind and state. The glyph gives the shape and
// the state gives the colour of '#', so a new kind needs one drawing, not one per state.
void
LedBarMakePictures(Display *dpy, Window root)
{
   int made = 0;
   for (int kind = 0; kind < LED_KINDS; kind++) {
      for (int s = 0; s < LED_STATES; s++) {
         // The xpm vector keeps a bare pointer to this string's text, so the string has to live
         // until the Xpm call has returned.
         std::string colour = std::string("# c ") + kStateColours[s];
         // The header reads width 16, height 16, 2 colours, 1 character per pixel. The two colour
         // lines and the 16 glyph rows must follow in that order, 19 strings altogether.
         std::vector<const char *> xpm = {"16 16 2 1", ". c None", colour.c_str()};
         for (const char *row : kGlyphs[kind]) {
            xpm.push_back(row);
         }
         Pixmap p = 0;
         // A failure is logged and leaves 0 in the table while the loop goes on, so one bad
         // picture does not cost the others.
         if (XpmCreatePixmapFromData(dpy, root, const_cast<char **>(xpm.data()), &p, nullptr,
                                     nullptr) != XpmSuccess) {
            Log("Could not create pixmap %d\n", made);
            p = 0;
         }
         pictures[kind * LED_STATES + s] = p;
         made++;
      }
   }
}


// Returns the pixel the screen can really show, which may differ from the colour asked for. Two
// different specs can therefore yield the same pixel, which is why the caller compares the
// results.
Pixel
LedBarColour(Display *dpy, Colormap cmap, const char *spec, Pixel fallback)
{
   XColor exact, screen;
   if (XAllocNamedColor(dpy, cmap, spec, &screen, &exact)) {
      return screen.pixel;
   }
   return fallback;
}


// Fills the pixels that text-mode labels are painted with. A nearly full or shallow colormap can
// merge colours, so the results are compared and replaced by black or white where they clash.
void
LedBarColours(Display *dpy)
{
   int scr = DefaultScreen(dpy);
   Colormap cmap = DefaultColormap(dpy, scr);
   Pixel black = BlackPixel(dpy, scr), white = WhitePixel(dpy, scr);
   bool complained = false;

   ledOnPixel = LedBarColour(dpy, cmap, "rgbi:0.5/1.0/0.3", white);
   ledOffPixel = LedBarColour(dpy, cmap, "rgbi:0.0/0.05/0.0", black);
   // If both allocations fail, lit is white and unlit is black, and nothing needs changing. If
   // both land on black, unlit stays black and the next step turns lit to white.
   if (ledOnPixel == ledOffPixel) {
      ledOffPixel = black;
   }
   if (ledOnPixel == ledOffPixel) {
      ledOnPixel = white;
   }
   if (ledOnPixel == ledOffPixel) {
      Msg_Post(MSG_INFO, "msg.gx_main.nocolors", "There aren't enough colors left for the LEDs.\n");
      complained = true;
   }
   ledDisconnectedPixel = LedBarColour(dpy, cmap, "rgbi:0.6/0.6/0.6", white);
   if (ledDisconnectedPixel == ledOffPixel) {
      ledOffPixel = black;
   }
   if (ledDisconnectedPixel == ledOffPixel) {
      ledOnPixel = white;
   }
   if (ledDisconnectedPixel == ledOffPixel && !complained) {
      Msg_Post(MSG_INFO, "msg.gx_main.nocolors2",
               "There aren't enough colors left for the LEDs.\n");
   }
}


// Without the 5x7 font the user gets a message and ledFontList stays null; GX_AddLed then leaves
// the labels in their default font.
void
LedBarFont(Display *dpy)
{
   XFontStruct *font = XLoadQueryFont(dpy, "5x7");
   if (font == nullptr) {
      Msg_Post(MSG_ERROR, "msg.guix.nosmallfont",
               "Could not find a suitably small font for the LEDs.\nPlease install the 5x7 font "
               "on your system.\n");
      return;
   }
   ledFontList = XmFontListCreate(font, const_cast<char *>(XmFONTLIST_DEFAULT_TAG));
}


// Creates the row on first use and returns the same one until GX_DestroyLedRow clears ledRow.
// GX_MW->statusForm must exist by then, as it is the parent.
Widget
LedBarRow(void)
{
   if (GX_MW->ledRow == nullptr) {
      GX_MW->ledRow =
         XtVaCreateManagedWidget("rcleft", xmRowColumnWidgetClass, GX_MW->statusForm,
                                 XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM,
                                 XmNbottomAttachment, XmATTACH_FORM, XmNspacing, 1, nullptr);
   }
   return GX_MW->ledRow;
}


// The result points into the vector, so it must not be kept across an added or removed indicator.
LedEntry *
LedBarFind(const Led *led)
{
   for (LedEntry &e : ledTable) {
      if (e.led == led) {
         return &e;
      }
   }
   return nullptr;
}


// Translates a Led state to a column of the picture table. A state other than on or disconnected
// counts as unlit.
int
LedBarPictureColumn(int state)
{
   switch (state) {
   case LED_ON:
      return PICTURE_LIT;
   case LED_DISCONNECTED:
      return PICTURE_DISCONNECTED;
   default:
      return PICTURE_UNLIT;
   }
}

} // namespace


// Prepares the colours, font and pictures once; later calls return at once. The main window must
// have been built, since the display is taken from its shell.
void
GX_InitLedBar(void)
{
   if (GX_MW == nullptr || barReady) {
      return;
   }
   Display *dpy = XtDisplay(GX_MW->topShell);
   LedBarColours(dpy);
   LedBarFont(dpy);
   LedBarMakePictures(dpy, RootWindow(dpy, DefaultScreen(dpy)));
   // Set even if the font or a picture failed: indicators can still be added, and the messages are
   // not repeated.
   barReady = true;
}


// Before GX_InitLedBar has run this does nothing, and the indicator is not remembered for later.
void
GX_AddLed(Led *led)
{
   if (GX_MW == nullptr || !barReady) {
      return;
   }
   Widget frame = XtVaCreateManagedWidget("ledframe", xmFrameWidgetClass, LedBarRow(), nullptr);
   LedEntry e = {};
   e.led = led;
   e.label = XtVaCreateManagedWidget("led", xmLabelWidgetClass, frame, XmNalignment,
                                     XmALIGNMENT_CENTER, nullptr);
   if (ledFontList != nullptr) {
      XtVaSetValues(e.label, XmNfontList, ledFontList, nullptr);
   }
   e.iconic = Config_GetBool(TRUE, "gui.iconLEDs") != 0;
   if (e.iconic) {
      e.tooltip = GX_TooltipCreate(GX_MW->topShell, e.label, led->label);
      XtVaSetValues(e.label, XmNlabelType, XmPIXMAP, XmNlabelPixmap,
                    pictures[led->kind * LED_STATES + PICTURE_UNLIT], nullptr);
   } else {
      GX_SetLabel(e.label, led->label);
   }
   ledTable.push_back(e);
   // The entry must already be in the table, because the update looks it up there. This call
   // replaces the unlit starting look with the Led's real state.
   GX_UpdateLed(led);
}


// Repaints one indicator from its Led's current state. An indicator that was not added, or is
// already removed, is ignored.
void
GX_UpdateLed(Led *led)
{
   LedEntry *e = LedBarFind(led);
   if (e == nullptr) {
      return;
   }
   if (e->iconic) {
      // A kind outside the table is drawn with the glyph of kind 0 instead of indexing past the
      // pictures.
      int kind = led->kind >= 0 && led->kind < LED_KINDS ? led->kind : 0;
      XtVaSetValues(e->label, XmNlabelPixmap,
                    pictures[kind * LED_STATES + LedBarPictureColumn(led->state)], nullptr);
      return;
   }
   Pixel bg = led->state == LED_ON             ? ledOnPixel
              : led->state == LED_DISCONNECTED ? ledDisconnectedPixel
                                               : ledOffPixel;
   // Keeps the text readable: an unlit label has lit-coloured text on the dark background, while
   // lit and disconnected labels use the unlit colour for their text.
   Pixel fg = led->state == LED_OFF ? ledOnPixel : ledOffPixel;
   XtVaSetValues(e->label, XmNbackground, bg, XmNforeground, fg, nullptr);
}


// The tooltip goes first, while the entry still holds its pointer. Erasing shifts the later
// entries down, so the loop is left straight away.
void
GX_RemoveLed(Led *led)
{
   for (size_t i = 0; i < ledTable.size(); i++) {
      if (ledTable[i].led == led) {
         GX_TooltipDestroy(ledTable[i].tooltip);
         ledTable.erase(ledTable.begin() + (long)i);
         return;
      }
   }
}


// Destroying the row takes its child frames and labels with it. Clearing ledRow makes the next
// GX_AddLed build a new row, and emptying the table keeps updates from reaching destroyed labels.
void
GX_DestroyLedRow(void)
{
   if (GX_MW != nullptr && GX_MW->ledRow != nullptr) {
      XtDestroyWidget(GX_MW->ledRow);
      GX_MW->ledRow = nullptr;
   }
   ledTable.clear();
}


// Reads the colours and picture back from the widget itself, so it reports what is displayed. When
// it returns false the three outputs are left untouched.
bool
GX_LedShown(const Led *led, bool *iconic, Pixel *background, Pixmap *picture)
{
   for (const LedEntry &e : ledTable) {
      if (e.led == led) {
         *iconic = e.iconic;
         XtVaGetValues(e.label, XmNbackground, background, XmNlabelPixmap, picture, nullptr);
         return true;
      }
   }
   return false;
}
