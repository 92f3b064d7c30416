/*
 * VGAXText.cpp --
 *
 *    Text modes in the VGA X window: each cell is filled by the X server
 *    from a glyph stipple of the character map it uses, uploaded from
 *    plane 2 whenever the guest changed its fonts; the cursor cell (and
 *    cells whose lines repeat) are drawn into the main image instead and
 *    put.
 */
#include <cstring>

#include "display/vga/VGAXInt.h"

namespace {

enum : uint8_t {
   AT_MODE_LINE_GRAPHICS = 0x04, // at[16]: ninth column repeats 0xC0-0xDF
   AT_MODE_BLINK = 0x08,         // at[16]: attribute bit 7 blinks
   ATTR_FONT_SELECT = 0x08,      // attribute bit 3: character map A
   CRTC_MAX_SCAN = 9,
   CRTC_CURSOR_START = 10,
   CRTC_CURSOR_END = 11,
   SEQ_CHAR_MAP = 3,
   LINE_CHAR_FIRST = 0xC0,
   LINE_CHAR_LAST = 0xDF,
};

const uint8_t *
VGAXMemory(const VGAShared *b)
{
   return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(b->memory));
}


// Bits 0-1 of the register give the low bits of the map number and bit 4 gives bit 2, so 0x10
// selects map 4.
int
VGAXMapB(const VGAShared *b)
{
   uint8_t s = b->seq[SEQ_CHAR_MAP];
   return (s & 3) | ((s >> 2) & 4);
}


// Here bits 2-3 are the low part and bit 5 is the high one: 0x24 gives 4 | 1 = map 5, while
// VGAXMapB reads 0 from the same value.
int
VGAXMapA(const VGAShared *b)
{
   uint8_t s = b->seq[SEQ_CHAR_MAP];
   return ((s >> 3) & 4) | ((s >> 2) & 3);
}


/* The font of character map m in plane 2. */
const uint8_t *
VGAXFontData(const VGAShared *b, int m)
{
   // Maps 0-3 lie in the even 8 KB slots and maps 4-7 in the odd ones between them; map 5 gives
   // slot 3, 24576 bytes into the plane.
   return VGAXMemory(b) + 2 * VGA_PLANE_SIZE + (uint32_t)((m & 3) * 2 + (m >> 2)) * 8192;
}


bool
VGAXLineGraphics(const VGAShared *b, uint8_t ch)
{
   return (b->at[16] & AT_MODE_LINE_GRAPHICS) && ch >= LINE_CHAR_FIRST && ch <= LINE_CHAR_LAST;
}


void
VGAXUploadFonts(VGAXState *s, VGAShared *b)
{
   const int maps[2] = {VGAXMapB(b), VGAXMapA(b)};
   for (int e = 0; e < 2; e++) {
      VGAXFont &f = s->font[e];
      // The image only borrows guest memory for the put; the pointer is cleared afterwards because
      // XDestroyImage would free whatever it still finds there.
      s->fontImage->data =
         const_cast<char *>(reinterpret_cast<const char *>(VGAXFontData(b, maps[e])));
      XPutImage(s->display, f.pixmap, s->uploadGC, s->fontImage, 0, 0, 0, 0, 8, VGAX_FONT_LINES);
      s->fontImage->data = nullptr;
      // The put covers columns 0-7, so column 8 would keep bits from an earlier upload unless
      // cleared. The foreground goes back to 1 for the next pass.
      XSetForeground(s->display, s->uploadGC, 0);
      XFillRectangle(s->display, f.pixmap, s->uploadGC, 8, 0, 1, VGAX_FONT_LINES);
      XSetForeground(s->display, s->uploadGC, 1);
      if (b->clockWidth == 9 && (b->at[16] & AT_MODE_LINE_GRAPHICS)) {
         XCopyArea(s->display, f.pixmap, f.pixmap, s->uploadGC, 7,
                   LINE_CHAR_FIRST * VGAX_GLYPH_LINES, 1,
                   (LINE_CHAR_LAST - LINE_CHAR_FIRST + 1) * VGAX_GLYPH_LINES, 8,
                   LINE_CHAR_FIRST * VGAX_GLYPH_LINES);
      }
      // X leaves it open whether a GC notices drawing into a pixmap that is already its stipple,
      // so the stipple is set again after each upload.
      XSetStipple(s->display, f.gc, f.pixmap);
   }
}


// Attribute bit 3 counts as a colour bit only while both maps are the same; otherwise it just
// picks the font. With blinking on, bit 7 leaves the background: 0x9F has background 1 instead of
// 9.
void
VGAXCellColors(const VGAXState *s, const VGAShared *b, uint8_t attr, unsigned long *fg,
               unsigned long *bg)
{
   *fg = VGAXMapA(b) == VGAXMapB(b) ? s->textPixels[attr & 15] : s->textPixels[attr & 7];
   *bg = (b->at[16] & AT_MODE_BLINK) ? s->textPixels[(attr >> 4) & 7] : s->textPixels[attr >> 4];
}


// The whole cell must fit, since VGAXDrawCellImage stores its pixels without further clipping.
bool
VGAXCellOnScreen(const VGAShared *b, int32_t x, int32_t y)
{
   return x >= 0 && y >= 0 && x + (int64_t)b->clockWidth <= VGAX_WIDTH &&
          y + (int64_t)b->rowHeight <= VGAX_HEIGHT;
}

} // namespace


void
VGAXDrawCellImage(VGAShared *b, uint8_t ch, uint8_t attr, int32_t col, int32_t row, bool cursor)
{
   VGAXState *s = VGAXGetState();
   int32_t cw = (int32_t)b->clockWidth, rh = (int32_t)b->rowHeight;
   int32_t x = col * cw, y = row * rh;
   if (s == nullptr || !VGAXCellOnScreen(b, x, y)) {
      return;
   }
   int32_t h = (b->crtc[CRTC_MAX_SCAN] & 31) + 1;
   // Each glyph line is repeated k times: a 16-line row with 8 scan lines gives k = 2.
   int32_t k = rh / h;
   unsigned long fg, bg;
   VGAXCellColors(s, b, attr, &fg, &bg);
   const uint8_t *glyph = VGAXFontData(b, (attr & ATTR_FONT_SELECT) ? VGAXMapA(b) : VGAXMapB(b)) +
                          ch * VGAX_GLYPH_LINES;
   // The start is kept unmasked: line is at most 31, so a value with bit 5 set, such as 0x20, is
   // never reached and no cursor appears.
   uint8_t curStart = b->crtc[CRTC_CURSOR_START];
   int32_t curEnd = b->crtc[CRTC_CURSOR_END] & 31;
   int32_t curSkew = (b->crtc[CRTC_CURSOR_END] >> 5) & 3;
   bool ninth = VGAXLineGraphics(b, ch);
   for (int32_t line = 0; line < h; line++) {
      uint8_t bits = glyph[line];
      bool inCursor = cursor && line >= curStart && line <= curEnd;
      for (int32_t c = 0; c < cw; c++) {
         bool on = c < 8 ? (bits >> (7 - c)) & 1 : (c == 8 && ninth && (bits & 1));
         if (inCursor && c >= curSkew) {
            on = !on;
         }
         for (int32_t j = 0; j < k; j++) {
            VGAXStore(VGAXPixelAt(s, x + c, y + line * k + j), s->bytesPerPixel, on ? fg : bg);
         }
      }
   }
   VGAXPutBox(b, x, y, x + cw, y + rh);
}


void
VGAXRenderText(VGAShared *b, uint8_t ch, uint8_t attr, int col, int row)
{
   VGAXState *s = VGAXGetState();
   if (s == nullptr || b->memory == 0) {
      return;
   }
   int32_t cw = (int32_t)b->clockWidth, rh = (int32_t)b->rowHeight;
   int32_t x = col * cw, y = row * rh;
   if (!VGAXCellOnScreen(b, x, y)) {
      return;
   }
   // The upload fixes the map choice, cell width and line-graphics mode in the stipples, so a
   // change to any of them shows in stippled cells only once fontChanged is set again.
   if (b->fontChanged) {
      b->fontChanged = 0;
      VGAXUploadFonts(s, b);
   }
   int32_t h = (b->crtc[CRTC_MAX_SCAN] & 31) + 1;
   bool isCursor = col == s->cursorCol && row == s->cursorRow;
   /* The stipples are 9 columns wide: wider cells are drawn in the image. */
   if (isCursor || rh / h != 1 || cw > VGAX_FONT_WIDTH) {
      VGAXDrawCellImage(b, ch, attr, col, row, isCursor);
      return;
   }
   unsigned long fg, bg;
   VGAXCellColors(s, b, attr, &fg, &bg);
   VGAXFont &f = s->font[(attr & ATTR_FONT_SELECT) ? 1 : 0];
   // The last colours are remembered to spare X requests; code that changes them on the GC must
   // update these fields too.
   if (f.fg != fg) {
      XSetForeground(s->display, f.gc, fg);
      f.fg = fg;
   }
   if (f.bg != bg) {
      XSetBackground(s->display, f.gc, bg);
      f.bg = bg;
   }
   XSetTSOrigin(s->display, f.gc, x, y - ch * VGAX_GLYPH_LINES);
   XFillRectangle(s->display, s->window, f.gc, x, y, (unsigned)cw, (unsigned)h);
}


// Moves the cursor by redrawing the old cell plain and the new one inverted, both through
// VGAXRenderText. An unchanged position draws nothing, and an off-screen one leaves the stored
// position at -1.
void
VGAXRenderCursor(VGAShared *b, int col, int row)
{
   VGAXState *s = VGAXGetState();
   if (s == nullptr || b->memory == 0 || b->bytesPerClock == 0) {
      return;
   }
   const uint8_t *mem = VGAXMemory(b);
   // The character is in plane 0 and its attribute in plane 1 at the same offset, wrapped at 64
   // KB. With lineOffset 160, bytesPerClock 2 and start 0, column 5 of row 2 is at 320 + 10 = 330.
   auto cellAddr = [b](int32_t c, int32_t r) {
      return (((uint32_t)r * b->lineOffset) % 65536 +
              ((uint32_t)b->startAddress + (uint32_t)c) * b->bytesPerClock) %
             65536;
   };
   bool same = col == s->cursorCol && row == s->cursorRow;
   if (!same && s->cursorCol >= 0) {
      int32_t oc = s->cursorCol, orow = s->cursorRow;
      // This must come before the redraw, because VGAXRenderText compares the cell with the stored
      // position and would draw the cursor there again.
      s->cursorCol = s->cursorRow = -1;
      uint32_t a = cellAddr(oc, orow);
      VGAXRenderText(b, mem[a], mem[VGA_PLANE_SIZE + a], oc, orow);
   }
   bool onScreen = col >= 0 && row >= 0 && (uint32_t)col < b->width / b->bytesPerClock &&
                   (uint32_t)row < b->height;
   if (onScreen && !same) {
      s->cursorCol = col;
      s->cursorRow = row;
      uint32_t a = cellAddr(col, row);
      VGAXRenderText(b, mem[a], mem[VGA_PLANE_SIZE + a], col, row);
   }
}
