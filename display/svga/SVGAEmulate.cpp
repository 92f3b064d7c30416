/*
 * SVGAEmulate.cpp --
 *
 *    Software drawing of the FIFO's commands into a frame buffer (the
 *    guest's, or the host's during full-screen direct video): fills,
 *    copies that stay correct when source and destination overlap, tiled
 *    copies of a drawing object, each with the sixteen raster operations
 *    of the X11 GC functions; and the table of drawing objects (bitmaps
 *    and pixmaps) that the define and free commands manage.
 *
 *    Rectangles arrive clipped to the guest screen; every operation also
 *    refuses to touch a byte past the end of the target memory, so a
 *    layout that does not fit draws nothing instead of writing out of
 *    bounds.
 */
#include <cstdlib>
#include <cstring>

#include "display/svga/SVGAInt.h"
#include "display/svga/SVGARender.h"
#include "lib/msg/Log.h"

namespace {

// Draws for the guest by one route: a raster operation number is checked, the display registers
// are turned into a base address, pitch and byte limit, and the renderer does the pixels. Bitmap
// patterns are first coloured into one shared expansion buffer, so the tiling code sees a bitmap
// and a pixmap alike. Drawing objects live in the device's table, where a non-null data pointer is
// what marks an entry as defined. Defines and restores both get their storage from SVGAObjectFor,
// which replaces an entry whose shape differs. Checkpointing walks the same table, and after a
// restore hands the objects on to the back end.
enum : uint32_t { OBJ_FREE = 0, OBJ_BITMAP = 1, OBJ_PIXMAP = 2 };

/* The largest expanded bitmap: four full-size screens' worth. */
constexpr uint64_t SVGA_EXPANSION_MAX_BYTES = (uint64_t)SVGA_FB_MAX_BYTES * 4;

/* Where an operation draws: first visible byte, pitch, pixel size and
 * the number of bytes that may be touched from `base`. */
struct SVGATarget {
   uint8_t *base;
   uint32_t pitch;
   uint32_t bytesPP;
   uint64_t limit;
};

/* The expanded form of the last bitmap drawn. */
SVGAObject expansion;

// Four bytes need their own case because shifting a 32-bit value by 32 is undefined. Two bytes
// give (1 << 16) - 1 = 0xFFFF.
uint32_t
SVGAPixelMask(uint32_t bytesPP)
{
   return bytesPP >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytesPP)) - 1;
}


// Writes the low byte first and touches exactly bytesPP bytes. At 3 bytes per pixel a four-byte
// write would spill into the next pixel, or past the row's end.
void
SVGAStore(uint8_t *p, uint32_t bytesPP, uint32_t v)
{
   switch (bytesPP) {
   case 1:
      p[0] = (uint8_t)v;
      break;
   case 2:
      p[0] = (uint8_t)v;
      p[1] = (uint8_t)(v >> 8);
      break;
   case 3:
      p[0] = (uint8_t)v;
      p[1] = (uint8_t)(v >> 8);
      p[2] = (uint8_t)(v >> 16);
      break;
   default:
      // memcpy because p is a byte address with no promise of 32-bit alignment.
      memcpy(p, &v, 4);
      break;
   }
}


// Fills *t only when it returns true, so callers must not read it after a failure. Guest and host
// memory differ in address and size, but depth, pitch and offset come from the same registers for
// both.
bool
SVGATargetOf(SVGAShared *b, bool toHost, SVGATarget *t)
{
   uint32_t bpp = b->reg[SVGA_REG_BITS_PER_PIXEL];
   if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
      Log("SVGAEmulate: Unsupported frame buffer depth\n");
      return false;
   }
   uint8_t *mem =
      toHost ? reinterpret_cast<uint8_t *>((uintptr_t)b->hostFB) : SVGA_GetFrameBuffer(b);
   uint64_t size = toHost ? b->hostFBBytes : b->reg[SVGA_REG_FB_MAX_SIZE];
   uint32_t offset = b->reg[SVGA_REG_FB_OFFSET];
   // An offset equal to the size leaves no byte to draw, and a larger one would make the unsigned
   // subtraction for the limit wrap to a huge value.
   if (mem == nullptr || offset >= size) {
      return false;
   }
   t->base = mem + offset;
   t->pitch = b->reg[SVGA_REG_BYTES_PER_LINE];
   t->bytesPP = bpp / 8;
   // Counted from the first visible byte, not from the start of the memory: 1000 bytes with an
   // offset of 200 leave 800.
   t->limit = size - offset;
   return true;
}


/* The target as the per-depth drawing describes it. */
SVGAFrameBuffer
SVGAFrameBufferOf(const SVGATarget &t)
{
   return SVGAFrameBuffer{t.base, t.limit, t.pitch, t.bytesPP * 8};
}


void
SVGAFill(SVGAShared *b, bool toHost, uint32_t color, uint32_t rop, int32_t x, int32_t y, int32_t w,
         int32_t h)
{
   SVGATarget t;
   if (rop >= SVGA_ROP_COUNT || !SVGATargetOf(b, toHost, &t)) {
      return;
   }
   SVGAFrameBuffer fb = SVGAFrameBufferOf(t);
   // The colour is cut to the pixel width, so at 16 bits per pixel 0x12345678 is drawn as 0x5678.
   SVGARender_Fill(&fb, color & SVGAPixelMask(t.bytesPP), rop, x, y, w, h);
}


// Source and destination are both rectangles of the same target, so toHost picks the memory for
// reading as well as for writing.
void
SVGACopy(SVGAShared *b, bool toHost, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w,
         int32_t h, uint32_t rop)
{
   SVGATarget t;
   if (rop >= SVGA_ROP_COUNT || !SVGATargetOf(b, toHost, &t)) {
      return;
   }
   SVGAFrameBuffer fb = SVGAFrameBufferOf(t);
   SVGARender_Copy(&fb, rop, sx, sy, dx, dy, w, h);
}


// This row size has to agree with the one SVGADefineWords uses in the FIFO code, since the define
// functions copy this many words per row out of the FIFO's buffer.
uint32_t
SVGARowWords(uint32_t w, uint32_t depth)
{
   return (uint32_t)SVGARender_RowWords(w, depth);
}


/* The pattern repeated over the destination from pattern pixel
 * (sx mod width, sy mod height). */
void
SVGATileCopy(SVGAShared *b, bool toHost, const SVGAObject *pat, int32_t sx, int32_t sy,
             uint32_t rop, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
   SVGATarget t;
   if (rop >= SVGA_ROP_COUNT || !SVGATargetOf(b, toHost, &t)) {
      return;
   }
   SVGAFrameBuffer fb = SVGAFrameBufferOf(t);
   SVGAPixmap pattern{pat->width, pat->height, pat->depth, pat->data};
   SVGARender_Tile(&fb, &pattern, rop, sx, sy, dx, dy, w, h);
}


/* Expands a bitmap into the expansion buffer at the screen depth. */
const SVGAObject *
SVGAExpand(const SVGAShared *b, const SVGAObject *bm, uint32_t fg, uint32_t bg)
{
   uint32_t depth = b->reg[SVGA_REG_BITS_PER_PIXEL];
   if (depth != 8 && depth != 16 && depth != 24 && depth != 32) {
      return nullptr;
   }
   /* A bitmap may hold 16 M words; at 32 bits per pixel that would be 2 GB. */
   if ((uint64_t)bm->width * bm->height * (depth / 8) > SVGA_EXPANSION_MAX_BYTES) {
      Log("SVGA: bitmap of %ux%u too large to draw at %u bits per pixel\n", bm->width, bm->height,
          depth);
      return nullptr;
   }
   // The buffer is kept while size and depth stay the same, but its pixels are rewritten on each
   // call because the colours or the bitmap may have changed. The returned pointer therefore holds
   // good only until the next expansion.
   if (expansion.width != bm->width || expansion.height != bm->height || expansion.depth != depth) {
      free(expansion.data);
      // Cleared before allocating, so a failed allocation leaves neither a dangling pointer nor a
      // size that a later call would take for a match; depth 0 matches no accepted screen depth.
      expansion = SVGAObject{};
      uint32_t rowWords = SVGARowWords(bm->width, depth);
      // The extra word keeps the request above zero bytes for an empty bitmap, for which calloc
      // might return null and look like a failure.
      expansion.data = static_cast<uint32_t *>(calloc((size_t)rowWords * bm->height + 1, 4));
      if (expansion.data == nullptr) {
         return nullptr;
      }
      expansion.width = bm->width;
      expansion.height = bm->height;
      expansion.depth = depth;
      expansion.rowWords = rowWords;
   }
   uint32_t bytesPP = depth / 8;
   const uint8_t *src = reinterpret_cast<const uint8_t *>(bm->data);
   uint8_t *dst = reinterpret_cast<uint8_t *>(expansion.data);
   for (uint32_t y = 0; y < bm->height; y++) {
      const uint8_t *srow = src + (size_t)y * bm->rowWords * 4;
      uint8_t *drow = dst + (size_t)y * expansion.rowWords * 4;
      for (uint32_t x = 0; x < bm->width; x++) {
         // The leftmost pixel is the top bit of each byte: x = 10 reads byte 1 shifted right by 5,
         // which is bit 0x20.
         bool set = (srow[x / 8] >> (7 - x % 8)) & 1;
         SVGAStore(drow + (size_t)x * bytesPP, bytesPP, set ? fg : bg);
      }
   }
   return &expansion;
}


// Returns the entry with storage for the given shape. An entry that already matches keeps its
// contents, which lets an object arrive one row at a time; otherwise the old object is freed first
// and stays gone even if the new one cannot be allocated.
SVGAObject *
SVGAObjectFor(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, uint32_t depth)
{
   SVGADevice *d = SVGADeviceOf(b);
   if (d == nullptr || id >= SVGA_MAX_OBJECTS) {
      return nullptr;
   }
   SVGAObject *o = &d->objects[id];
   if (o->depth == depth && o->width == w && o->height == h && o->data != nullptr) {
      return o;
   }
   SVGAEmulate_FreeObject(b, id);
   uint32_t rowWords = SVGARowWords(w, depth);
   uint64_t words = (uint64_t)rowWords * h;
   if (words > SVGA_FB_MAX_BYTES) {
      Log("SVGA: drawing object %u of %ux%u is too large\n", id, w, h);
      return nullptr;
   }
   // Zeroed, so rows that have not arrived yet read as zero.
   o->data = static_cast<uint32_t *>(calloc((size_t)words + 1, 4));
   if (o->data == nullptr) {
      return nullptr;
   }
   // The shape is recorded only once the storage exists, so a failure leaves the entry wholly
   // empty.
   o->width = w;
   o->height = h;
   o->depth = depth;
   o->rowWords = rowWords;
   return o;
}

} // namespace


void
SVGAEmulate_RectFill(SVGAShared *b, bool toHost, uint32_t color, int32_t x, int32_t y, int32_t w,
                     int32_t h)
{
   SVGAFill(b, toHost, color, SVGA_ROP_COPY, x, y, w, h);
}


void
SVGAEmulate_RectRopFill(SVGAShared *b, bool toHost, uint32_t color, uint32_t rop, int32_t x,
                        int32_t y, int32_t w, int32_t h)
{
   SVGAFill(b, toHost, color, rop, x, y, w, h);
}


void
SVGAEmulate_RectCopy(SVGAShared *b, bool toHost, int32_t sx, int32_t sy, int32_t dx, int32_t dy,
                     int32_t w, int32_t h)
{
   SVGACopy(b, toHost, sx, sy, dx, dy, w, h, SVGA_ROP_COPY);
}


void
SVGAEmulate_RectRopCopy(SVGAShared *b, bool toHost, int32_t sx, int32_t sy, int32_t dx, int32_t dy,
                        int32_t w, int32_t h, uint32_t rop)
{
   SVGACopy(b, toHost, sx, sy, dx, dy, w, h, rop);
}


// The data must hold every row, rowWords * h words in all. When no storage can be had, the call
// returns with the object undefined.
void
SVGAEmulate_DefineObject(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, uint32_t depth,
                         const uint32_t *data)
{
   SVGAObject *o = SVGAObjectFor(b, id, w, h, depth);
   if (o != nullptr) {
      memcpy(o->data, data, (size_t)o->rowWords * h * 4);
   }
}


void
SVGAEmulate_DefineObjectRow(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, uint32_t depth,
                            uint32_t row, const uint32_t *data)
{
   SVGAObject *o = SVGAObjectFor(b, id, w, h, depth);
   // A row at or beyond h would land outside the object's rows.
   if (o == nullptr || row >= h) {
      return;
   }
   memcpy(o->data + (size_t)row * o->rowWords, data, (size_t)o->rowWords * 4);
}


// Freeing an entry that is already empty does nothing, since free accepts null, so callers need
// not check first.
void
SVGAEmulate_FreeObject(SVGAShared *b, uint32_t id)
{
   SVGADevice *d = SVGADeviceOf(b);
   if (d == nullptr || id >= SVGA_MAX_OBJECTS) {
      return;
   }
   free(d->objects[id].data);
   d->objects[id] = SVGAObject{};
}


void
SVGAEmulate_FreeAll(SVGAShared *b)
{
   for (uint32_t id = 0; id < SVGA_MAX_OBJECTS; id++) {
      SVGAEmulate_FreeObject(b, id);
   }
}


// Returns a pointer into the table itself, not a copy; freeing or redefining the id later changes
// what it points to.
const SVGAObject *
SVGAEmulate_Object(const SVGAShared *b, uint32_t id)
{
   SVGADevice *d = SVGADeviceOf(b);
   if (d == nullptr || id >= SVGA_MAX_OBJECTS || d->objects[id].data == nullptr) {
      return nullptr;
   }
   return &d->objects[id];
}


// For fills the FIFO code passes the destination as the source too, so the pattern's phase follows
// screen position: a fill at x = 70 with a pattern 32 wide starts at pattern pixel 6, and
// neighbouring fills join up.
void
SVGAEmulate_ObjectRect(SVGAShared *b, bool toHost, uint32_t id, bool bitmap, uint32_t fg,
                       uint32_t bg, uint32_t rop, int32_t sx, int32_t sy, int32_t dx, int32_t dy,
                       int32_t w, int32_t h)
{
   const SVGAObject *o = SVGAEmulate_Object(b, id);
   if (bitmap) {
      if (o == nullptr || o->depth != 1) {
         Log("SVGAEmulate_RectBitmapCopy: Object not of bitmap type\n");
         return;
      }
      // From here on the object is the coloured copy at screen depth, and the table's one-bit
      // original stays as it was.
      o = SVGAExpand(b, o, fg, bg);
      if (o == nullptr) {
         Log("SVGAEmulate: Unsupported frame buffer depth\n");
         return;
      }
   } else if (o == nullptr || o->depth == 1) {
      Log("SVGAEmulate_RectPixmapCopy: Object not of pixmap type\n");
      return;
   }
   SVGATileCopy(b, toHost, o, sx, sy, rop, dx, dy, w, h);
}


// One walk serves both saving and restoring, so the order of the items is the same in both
// directions. All the types go first, then the size and data of each defined object.
void
SVGAEmulate_Checkpoint(CheckpointState *cs, SVGAShared *b)
{
   SVGADevice *d = SVGADeviceOf(b);
   if (d == nullptr) {
      return;
   }
   uint32_t types[SVGA_MAX_OBJECTS];
   for (uint32_t id = 0; id < SVGA_MAX_OBJECTS; id++) {
      const SVGAObject &o = d->objects[id];
      types[id] = o.data == nullptr ? OBJ_FREE : o.depth == 1 ? OBJ_BITMAP : OBJ_PIXMAP;
      CPT_Item32A(cs, "PublicDrawingObjects", (int32_t)id, -1, &types[id]);
   }
   for (uint32_t id = 0; id < SVGA_MAX_OBJECTS; id++) {
      // Worked on as a copy because a restore overwrites the sizes. Read straight into the table,
      // they would make SVGAObjectFor see a match and keep a buffer allocated for the old shape.
      SVGAObject o = d->objects[id];
      if (types[id] == OBJ_FREE) {
         // An object that exists now but was free in the checkpoint must not outlive the restore.
         if (CPT_Restoring(cs)) {
            SVGAEmulate_FreeObject(b, id);
         }
         continue;
      }
      bool bm = types[id] == OBJ_BITMAP;
      CPT_Item32A(cs, bm ? "BitmapWidth" : "PixmapWidth", (int32_t)id, -1, &o.width);
      CPT_Item32A(cs, bm ? "BitmapHeight" : "PixmapHeight", (int32_t)id, -1, &o.height);
      if (!bm) {
         CPT_Item32A(cs, "PixmapDepth", (int32_t)id, -1, &o.depth);
      } else {
         // Bitmaps have no depth item in the checkpoint, so it is set here for SVGAObjectFor.
         o.depth = 1;
      }
      SVGAObject *t =
         CPT_Restoring(cs) ? SVGAObjectFor(b, id, o.width, o.height, o.depth) : &d->objects[id];
      // Happens when a restored object is too large or memory runs out; its data block is skipped
      // and the entry stays undefined.
      if (t == nullptr) {
         continue;
      }
      CPT_Block(cs, bm ? "BitmapData" : "PixmapData", (int32_t)id, -1, t->data,
                t->rowWords * t->height * 4, 0);
   }
   if (CPT_Restoring(cs)) {
      /* A back end that keeps its own copies gets every object again. */
      for (uint32_t id = 0; id < SVGA_MAX_OBJECTS; id++) {
         const SVGAObject &o = d->objects[id];
         if (o.data == nullptr) {
            continue;
         }
         if (o.depth == 1 && SVGABe()->defineBitmap != nullptr) {
            SVGABe()->defineBitmap(b, id, o.width, o.height, o.data);
         } else if (o.depth != 1 && SVGABe()->definePixmap != nullptr) {
            SVGABe()->definePixmap(b, id, o.width, o.height, o.depth, o.data);
         }
      }
   }
}
