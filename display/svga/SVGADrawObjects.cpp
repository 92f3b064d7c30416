/*
 * SVGADrawObjects.cpp --
 *
 *    The SVGA adapter's public drawing objects: the table of 500 bitmaps
 *    and pixmaps, their definition whole or row by row, the expansion of
 *    a bitmap into a pixmap of the screen depth with a foreground and a
 *    background colour, the object fills and copies (tiled copies of
 *    the pattern), and their checkpoint.
 *
 *    Sizes come from the guest: every size is computed in 64 bits and an
 *    object whose data, or whose expansion at 32 bits per pixel, would
 *    pass SVGA_OBJECT_MAX_BYTES is refused with a log line.
 */
#include <cstdlib>
#include <cstring>

#include "display/svga/SVGAEmulate.h"
#include "lib/msg/Log.h"

namespace {

// One table for the process, indexed by the guest's object id. Type and record are set and cleared
// together, and the table owns each record and its data.
SVGAObject objects[SVGA_MAX_OBJECTS];
/* The last bitmap expansion, kept for the next one of the same size. */
SVGAPixmap expansion;

// Rows are padded to whole 32-bit words, so a bitmap 33 pixels wide and 2 high takes 2 words a row
// and 4 in all.
uint64_t
SVGADrawObjectWords(uint32_t w, uint32_t h, uint32_t depth)
{
   return SVGARender_RowWords(w, depth) * h;
}


/* Whether an object of this shape may exist; logs when not. */
bool
SVGADrawObjectFits(uint32_t id, uint32_t type, uint32_t w, uint32_t h, uint32_t depth)
{
   uint64_t bytes = SVGADrawObjectWords(w, h, depth) * 4;
   // A bitmap is later expanded to as much as 4 bytes per pixel, so its small data alone prove
   // nothing: 10000 x 10000 pixels are 12520000 bytes as a bitmap but 400000000 expanded. Pixmaps
   // are drawn from their own data and need no such test.
   uint64_t expanded = type == SVGA_OBJECT_BITMAP ? (uint64_t)w * h * 4 : 0;
   if (bytes > SVGA_OBJECT_MAX_BYTES || expanded > SVGA_OBJECT_MAX_BYTES) {
      Log("SVGAEmulate: drawing object %u of %u x %u at depth %u is too large\n", id, w, h, depth);
      return false;
   }
   return true;
}


// Accepts null, so a table entry without a record can be passed as it is.
void
SVGADrawFreeRecord(SVGAPixmap *p)
{
   if (p != nullptr) {
      free(p->data);
      free(p);
   }
}


/* A record of that shape with room for its data (not cleared), or null. */
SVGAPixmap *
SVGADrawNewRecord(uint32_t w, uint32_t h, uint32_t depth)
{
   SVGAPixmap *p = static_cast<SVGAPixmap *>(calloc(1, sizeof *p));
   uint64_t words = SVGADrawObjectWords(w, h, depth);
   if (p != nullptr) {
      /* One word at least: an empty object still has a record to point at. */
      p->data = static_cast<uint32_t *>(malloc((size_t)(words != 0 ? words : 1) * 4));
   }
   // Covers both failures: free does nothing for a null record, and a record whose data could not
   // be had is released here.
   if (p == nullptr || p->data == nullptr) {
      free(p);
      Log("SVGAEmulate: no memory for a drawing object of %u x %u\n", w, h);
      return nullptr;
   }
   p->width = w;
   p->height = h;
   p->depth = depth;
   return p;
}


/* The entry's record, reused when it has the same type and shape, else
 * made anew (the old object freed first); null when refused. */
SVGAPixmap *
SVGADrawPrepare(uint32_t id, uint32_t type, uint32_t w, uint32_t h, uint32_t depth)
{
   if (id >= SVGA_MAX_OBJECTS) {
      Log("Drawing object ID out of range\n");
      return nullptr;
   }
   SVGAObject &o = objects[id];
   // Reuse is what makes definition by rows work: each row comes through here again, and the same
   // type and shape must return the record that holds the earlier rows. A different shape under
   // the same id starts over.
   if (o.type == type && o.record != nullptr && o.record->width == w && o.record->height == h &&
       o.record->depth == depth) {
      return o.record;
   }
   // The old object goes before the new shape is checked, so a refused definition leaves the entry
   // free.
   SVGAEmulate_FreeObject(id);
   if (!SVGADrawObjectFits(id, type, w, h, depth)) {
      return nullptr;
   }
   SVGAPixmap *p = SVGADrawNewRecord(w, h, depth);
   if (p != nullptr) {
      o.type = type;
      o.record = p;
   }
   return p;
}


// The data must hold as many words as the shape asks for, since the copy length comes from the
// shape alone.
void
SVGADrawDefine(uint32_t id, uint32_t type, uint32_t w, uint32_t h, uint32_t depth, const uint32_t *data)
{
   SVGAPixmap *p = SVGADrawPrepare(id, type, w, h, depth);
   if (p != nullptr) {
      memcpy(p->data, data, (size_t)SVGADrawObjectWords(w, h, depth) * 4);
   }
}


/* Stores one row; the object when its last row arrived, else null. */
SVGAPixmap *
SVGADrawDefineRow(uint32_t id, uint32_t type, uint32_t w, uint32_t h, uint32_t depth, uint32_t row,
                  const uint32_t *rowWords)
{
   SVGAPixmap *p = SVGADrawPrepare(id, type, w, h, depth);
   // The row number comes from the guest, and one outside the object must not reach the copy
   // below. With a height of 0 each row is refused.
   if (p == nullptr || row >= h) {
      return nullptr;
   }
   uint64_t n = SVGARender_RowWords(w, depth);
   // For a bitmap 40 pixels wide n is 2, so row 3 is stored from word 6 on.
   memcpy(p->data + n * row, rowWords, (size_t)n * 4);
   // Only the row number decides that the object is complete; earlier rows are not counted. The
   // sender is therefore expected to send the last row last.
   return row == h - 1 ? p : nullptr;
}


/* Expands bitmap bm at depth d into the expansion buffer; false when it cannot. */
bool
SVGADrawExpand(const SVGAPixmap *bm, uint32_t d, uint32_t fg, uint32_t bg)
{
   if (d != 8 && d != 16 && d != 24 && d != 32) {
      return true;   // the tiled copy reports the depth
   }
   // The buffer is reused for the same width, height and depth, but its pixels are written afresh
   // on each call because the colours may differ.
   if (expansion.data == nullptr || expansion.width != bm->width || expansion.height != bm->height ||
       expansion.depth != d) {
      SVGAPixmap *p = SVGADrawNewRecord(bm->width, bm->height, d);
      if (p == nullptr) {
         return false;
      }
      // The new data pointer passes to the expansion and only the emptied record is freed. The old
      // data are released only after the new record exists, so a failed allocation leaves the
      // previous buffer intact.
      free(expansion.data);
      expansion = *p;
      free(p);
   }
   // Both pitches are in bytes and include the padding. A bitmap 10 pixels wide has rows of 4
   // bytes, and at 24 bits per pixel its expansion has rows of 32.
   uint64_t inPitch = SVGARender_RowWords(bm->width, 1) * 4;
   uint64_t outPitch = SVGARender_RowWords(bm->width, d) * 4;
   const uint8_t *in = reinterpret_cast<const uint8_t *>(bm->data);
   uint8_t *out = reinterpret_cast<uint8_t *>(expansion.data);
   uint32_t bytes = d / 8;
   for (uint32_t j = 0; j < bm->height; j++, in += inPitch, out += outPitch) {
      for (uint32_t i = 0; i < bm->width; i++) {
         /* Pixel 0 is the most significant bit of the row's first byte. */
         bool set = (in[i / 8] >> (7 - i % 8)) & 1;
         // Pixel 10 is read from byte 1 of its row after a shift by 5, and at 24 bits per pixel it
         // is stored at byte 30 of the output row.
         SVGARender_StorePixel(out + (uint64_t)i * bytes, d, set ? fg : bg);
      }
   }
   return true;
}


// Draws in two stages: the bitmap is expanded with the two colours at the screen depth, then the
// result is tiled like a pixmap. All bitmap drawing shares the one expansion buffer, so its
// contents hold only until the next call.
bool
SVGADrawBitmap(SVGAShared *b, bool toHost, uint32_t id, uint32_t fg, uint32_t bg, int32_t srcX, int32_t srcY,
               uint32_t rop, int32_t dstX, int32_t dstY, int32_t w, int32_t h)
{
   SVGAObject o = SVGAEmulate_GetObject(id);
   // An id out of range or a free entry comes back as SVGA_OBJECT_FREE, so this test also keeps
   // the null record from being used.
   if (o.type != SVGA_OBJECT_BITMAP) {
      Log("SVGAEmulate_RectBitmapCopy: Object not of bitmap type\n");
      return false;
   }
   if (!SVGADrawExpand(o.record, b->reg[SVGA_REG_BITS_PER_PIXEL], fg, bg)) {
      return false;
   }
   return SVGAEmulate_TileRopCopy(b, toHost, &expansion, srcX, srcY, rop, dstX, dstY, w, h);
}


// Needs no expansion: the stored record itself is the pattern, and the type test refuses free
// entries and ids out of range.
bool
SVGADrawPixmap(SVGAShared *b, bool toHost, uint32_t id, int32_t srcX, int32_t srcY, uint32_t rop, int32_t dstX,
               int32_t dstY, int32_t w, int32_t h)
{
   SVGAObject o = SVGAEmulate_GetObject(id);
   if (o.type != SVGA_OBJECT_PIXMAP) {
      Log("SVGAEmulate_RectPixmapCopy: Object not of pixmap type\n");
      return false;
   }
   return SVGAEmulate_TileRopCopy(b, toHost, o.record, srcX, srcY, rop, dstX, dstY, w, h);
}

} // namespace


void
SVGAEmulate_DefineBitmap(SVGAShared *, uint32_t id, uint32_t w, uint32_t h, const uint32_t *data)
{
   SVGADrawDefine(id, SVGA_OBJECT_BITMAP, w, h, 1, data);
}


void
SVGAEmulate_DefineBitmapScanline(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, uint32_t row,
                                 const uint32_t *rowWords, SVGADefineBitmapSlot slot)
{
   SVGAPixmap *p = SVGADrawDefineRow(id, SVGA_OBJECT_BITMAP, w, h, 1, row, rowWords);
   // The slot gets the complete bitmap in one call when the last row has arrived. The data still
   // belong to the table.
   if (p != nullptr && slot != nullptr) {
      slot(b, id, w, h, p->data);
   }
}


void
SVGAEmulate_DefinePixmap(SVGAShared *, uint32_t id, uint32_t w, uint32_t h, uint32_t depth, const uint32_t *data)
{
   SVGADrawDefine(id, SVGA_OBJECT_PIXMAP, w, h, depth, data);
}


void
SVGAEmulate_DefinePixmapScanline(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, uint32_t depth, uint32_t row,
                                 const uint32_t *rowWords, SVGADefinePixmapSlot slot)
{
   SVGAPixmap *p = SVGADrawDefineRow(id, SVGA_OBJECT_PIXMAP, w, h, depth, row, rowWords);
   // As for bitmaps, the back end hears of the pixmap only once, with its last row.
   if (p != nullptr && slot != nullptr) {
      slot(b, id, w, h, depth, p->data);
   }
}


// Harmless for an id out of range and for an entry that is already free. Record pointers obtained
// earlier for this id are dead afterwards.
void
SVGAEmulate_FreeObject(uint32_t id)
{
   if (id >= SVGA_MAX_OBJECTS) {
      return;
   }
   SVGADrawFreeRecord(objects[id].record);
   objects[id] = SVGAObject{SVGA_OBJECT_FREE, nullptr};
}


// Returns a copy of the entry, but its record still belongs to the table and lasts only until the
// id is freed or defined with another shape.
SVGAObject
SVGAEmulate_GetObject(uint32_t id)
{
   return id < SVGA_MAX_OBJECTS ? objects[id] : SVGAObject{SVGA_OBJECT_FREE, nullptr};
}


bool
SVGAEmulate_RectBitmapFill(SVGAShared *b, bool toHost, uint32_t id, uint32_t fg, uint32_t bg, int32_t x, int32_t y,
                           int32_t w, int32_t h)
{
   // Source and destination are the same point, so the pattern is anchored to the screen origin
   // and adjoining fills join without a seam. With a pattern 8 pixels wide, screen column 10
   // starts at pattern column 2.
   return SVGADrawBitmap(b, toHost, id, fg, bg, x, y, SVGA_ROP_COPY, x, y, w, h);
}


bool
SVGAEmulate_RectBitmapCopy(SVGAShared *b, bool toHost, uint32_t id, uint32_t fg, uint32_t bg, int32_t srcX,
                           int32_t srcY, int32_t dstX, int32_t dstY, int32_t w, int32_t h)
{
   return SVGADrawBitmap(b, toHost, id, fg, bg, srcX, srcY, SVGA_ROP_COPY, dstX, dstY, w, h);
}


bool
SVGAEmulate_RectPixmapFill(SVGAShared *b, bool toHost, uint32_t id, int32_t x, int32_t y, int32_t w, int32_t h)
{
   // The pattern is anchored to the screen origin here too, unlike in the copies, which take a
   // source point of their own.
   return SVGADrawPixmap(b, toHost, id, x, y, SVGA_ROP_COPY, x, y, w, h);
}


bool
SVGAEmulate_RectPixmapCopy(SVGAShared *b, bool toHost, uint32_t id, int32_t srcX, int32_t srcY, int32_t dstX,
                           int32_t dstY, int32_t w, int32_t h)
{
   return SVGADrawPixmap(b, toHost, id, srcX, srcY, SVGA_ROP_COPY, dstX, dstY, w, h);
}


bool
SVGAEmulate_RectRopBitmapFill(SVGAShared *b, bool toHost, uint32_t id, uint32_t fg, uint32_t bg, uint32_t rop,
                              int32_t x, int32_t y, int32_t w, int32_t h)
{
   return SVGADrawBitmap(b, toHost, id, fg, bg, x, y, rop, x, y, w, h);
}


bool
SVGAEmulate_RectRopBitmapCopy(SVGAShared *b, bool toHost, uint32_t id, uint32_t fg, uint32_t bg, int32_t srcX,
                              int32_t srcY, uint32_t rop, int32_t dstX, int32_t dstY, int32_t w, int32_t h)
{
   return SVGADrawBitmap(b, toHost, id, fg, bg, srcX, srcY, rop, dstX, dstY, w, h);
}


bool
SVGAEmulate_RectRopPixmapFill(SVGAShared *b, bool toHost, uint32_t id, uint32_t rop, int32_t x, int32_t y,
                              int32_t w, int32_t h)
{
   return SVGADrawPixmap(b, toHost, id, x, y, rop, x, y, w, h);
}


bool
SVGAEmulate_RectRopPixmapCopy(SVGAShared *b, bool toHost, uint32_t id, int32_t srcX, int32_t srcY, uint32_t rop,
                              int32_t dstX, int32_t dstY, int32_t w, int32_t h)
{
   return SVGADrawPixmap(b, toHost, id, srcX, srcY, rop, dstX, dstY, w, h);
}


// Passes the stored objects to the slots in order of id. A null slot leaves out objects of that
// type.
void
SVGAEmulate_ForEachObject(SVGAShared *b, SVGADefineBitmapSlot bitmapSlot, SVGADefinePixmapSlot pixmapSlot)
{
   for (uint32_t id = 0; id < SVGA_MAX_OBJECTS; id++) {
      const SVGAObject &o = objects[id];
      if (o.type == SVGA_OBJECT_BITMAP && bitmapSlot != nullptr) {
         bitmapSlot(b, id, o.record->width, o.record->height, o.record->data);
      } else if (o.type == SVGA_OBJECT_PIXMAP && pixmapSlot != nullptr) {
         pixmapSlot(b, id, o.record->width, o.record->height, o.record->depth, o.record->data);
      }
   }
}


// Works in two passes, first the types of all entries and then the shape and data of those in use.
// A restore that fails midway returns false and leaves the entries handled so far in the table.
bool
SVGAEmulate_Checkpoint(CheckpointState *cs)
{
   bool restore = cs->mode == CPT_MODE_RESTORE;
   int32_t types[SVGA_MAX_OBJECTS];
   for (uint32_t id = 0; id < SVGA_MAX_OBJECTS; id++) {
      // On a save this is the value written; on a restore the call below replaces it with the
      // file's type.
      types[id] = (int32_t)objects[id].type;
      if (!CPT_Item32B(cs, "PublicDrawingObjects", (int32_t)id, CPT_NO_INDEX, &types[id])) {
         return false;
      }
   }
   for (uint32_t id = 0; id < SVGA_MAX_OBJECTS; id++) {
      uint32_t type = (uint32_t)types[id];
      // Done before the free test, so that objects existing before the restore go even where the
      // file has none.
      if (restore) {
         SVGAEmulate_FreeObject(id);
      }
      if (type == SVGA_OBJECT_FREE) {
         continue;
      }
      if (type != SVGA_OBJECT_BITMAP && type != SVGA_OBJECT_PIXMAP) {
         Log("SVGAEmulate: drawing object %u of unknown type %u in the checkpoint\n", id, type);
         return false;
      }
      bool bitmap = type == SVGA_OBJECT_BITMAP;
      SVGAPixmap *p = objects[id].record;
      // A save takes the shape from the record. On a restore these are only starting values,
      // though the depth of 1 stays for a bitmap, because the file stores a depth for pixmaps
      // alone.
      int32_t w = p != nullptr ? (int32_t)p->width : 0;
      int32_t h = p != nullptr ? (int32_t)p->height : 0;
      int32_t depth = p != nullptr ? (int32_t)p->depth : 1;
      if (!CPT_Item32B(cs, bitmap ? "BitmapWidth" : "PixmapWidth", (int32_t)id, CPT_NO_INDEX, &w) ||
          !CPT_Item32B(cs, bitmap ? "BitmapHeight" : "PixmapHeight", (int32_t)id, CPT_NO_INDEX, &h) ||
          (!bitmap && !CPT_Item32B(cs, "PixmapDepth", (int32_t)id, CPT_NO_INDEX, &depth))) {
         return false;
      }
      if (restore) {
         // The file's shape has to pass the same limit as a definition by the guest before memory
         // is taken for it.
         if (!SVGADrawObjectFits(id, type, (uint32_t)w, (uint32_t)h, (uint32_t)depth) ||
             (p = SVGADrawNewRecord((uint32_t)w, (uint32_t)h, (uint32_t)depth)) == nullptr) {
            return false;
         }
         // Entered before the data are read, so the table already owns the record if the block
         // below fails.
         objects[id] = SVGAObject{type, p};
      }
      // The length follows from the shape and is not stored separately, so the row padding is part
      // of the file format.
      uint32_t bytes = (uint32_t)(SVGADrawObjectWords(p->width, p->height, p->depth) * 4);
      if (!CPT_Block(cs, bitmap ? "BitmapData" : "PixmapData", (int32_t)id, CPT_NO_INDEX, p->data, bytes, 0)) {
         return false;
      }
   }
   return true;
}
