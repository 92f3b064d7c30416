/*
 * SVGAFifo.cpp --
 *
 *    The command FIFO: a ring of 32-bit words in the FIFO memory that the
 *    guest's display driver fills with drawing commands.  One pass reads
 *    every complete command between the read position and the write
 *    position found at its start, sends each drawing command to the back
 *    end's accelerated slot and draws it in software, gathers runs of
 *    overlapping updates into one rectangle, and receives define commands
 *    too large for one pass over several passes.
 *
 *    The ring's control words come from the guest and are checked before
 *    any word is read: ring bounds inside the FIFO memory past the control
 *    words, word aligned, both positions inside the ring.  A ring that
 *    fails the check, an unknown command word or a define command whose
 *    data could never fit end the pass with a log line; nothing is read
 *    outside the ring and every pass ends.
 */
#include <cstdlib>
#include <cstring>

#include "display/svga/SVGAInt.h"
#include "lib/msg/Log.h"

namespace {

enum : uint32_t {
   /* The largest define the device takes: a pixmap as large as the frame
    * buffer could ever be. */
   SVGA_MAX_DEFINE_WORDS = SVGA_FB_MAX_BYTES / 4,
   SVGA_MAX_OPERANDS = 10,
};

/* The ring as one pass sees it, in words from the start of the FIFO. */
struct SVGARing {
   uint32_t *mem;
   uint32_t min, max, next, stop;
};

bool
SVGARingOpen(SVGAShared *b, SVGARing *r)
{
   SVGADevice *d = SVGADeviceOf(b);
   if (d == nullptr || d->fifo == nullptr) {
      return false;
   }
   r->mem = reinterpret_cast<uint32_t *>(d->fifo);
   uint32_t min = r->mem[SVGA_FIFO_MIN], max = r->mem[SVGA_FIFO_MAX];
   uint32_t next = r->mem[SVGA_FIFO_NEXT_CMD], stop = r->mem[SVGA_FIFO_STOP];
   if (min == 0 && max == 0 && next == 0 && stop == 0) {
      return false; // never set up: nothing to read
   }
   bool aligned = ((min | max | next | stop) & 3) == 0;
   if (!aligned || min < SVGA_FIFO_CONTROL_WORDS * 4 || max > SVGA_FIFO_SIZE || min >= max ||
       next < min || next >= max || stop < min || stop >= max) {
      /* Every update looks at the ring: say it once per bad set of words. */
      static uint32_t logged[4];
      if (logged[0] != min || logged[1] != max || logged[2] != next || logged[3] != stop) {
         Log("SVGA FIFO: inconsistent pointers min 0x%x max 0x%x next 0x%x stop 0x%x\n", min, max,
             next, stop);
         logged[0] = min;
         logged[1] = max;
         logged[2] = next;
         logged[3] = stop;
      }
      return false;
   }
   r->min = min / 4;
   r->max = max / 4;
   r->next = next / 4;
   r->stop = stop / 4;
   return true;
}


uint32_t
SVGARingAvail(const SVGARing &r, uint32_t from)
{
   return from <= r.next ? r.next - from : (r.max - from) + (r.next - r.min);
}


uint32_t
SVGARingRead(const SVGARing &r, uint32_t *pos)
{
   uint32_t v = r.mem[*pos];
   if (++*pos == r.max) {
      *pos = r.min;
   }
   return v;
}


void
SVGARingStore(const SVGARing &r, uint32_t pos)
{
   r.mem[SVGA_FIFO_STOP] = pos * 4;
}


/* One drawing command's operands, fills with the source at the
 * destination so patterns stay anchored at the screen origin. */
struct SVGADraw {
   uint32_t cmd, id, fg, bg, rop;
   int32_t sx, sy, dx, dy, w, h;
};

enum SVGAShape : uint8_t {
   SHAPE_UPDATE,   // x y w h
   SHAPE_FILL,     // color x y w h [rop]
   SHAPE_COPY,     // sx sy dx dy w h [rop]
   SHAPE_OBJ_FILL, // id x y w h [fg bg] [rop]
   SHAPE_OBJ_COPY, // id sx sy dx dy w h [fg bg] [rop]
   SHAPE_DEFINE,   // id w h [depth] [row], then data
   SHAPE_FREE,     // id
};

struct SVGACommandInfo {
   uint8_t operands;
   SVGAShape shape;
   bool bitmap; // fg and bg follow, the object is a bitmap
   bool rop;    // a rop operand ends the command
};

const SVGACommandInfo kCommands[SVGA_CMD_MAX + 1] = {
   {0, SHAPE_UPDATE, false, false},   // 0: not a command
   {4, SHAPE_UPDATE, false, false},   // UPDATE
   {5, SHAPE_FILL, false, false},     // RECT_FILL
   {6, SHAPE_COPY, false, false},     // RECT_COPY
   {3, SHAPE_DEFINE, true, false},    // DEFINE_BITMAP
   {4, SHAPE_DEFINE, true, false},    // DEFINE_BITMAP_SCANLINE
   {4, SHAPE_DEFINE, false, false},   // DEFINE_PIXMAP
   {5, SHAPE_DEFINE, false, false},   // DEFINE_PIXMAP_SCANLINE
   {7, SHAPE_OBJ_FILL, true, false},  // RECT_BITMAP_FILL
   {5, SHAPE_OBJ_FILL, false, false}, // RECT_PIXMAP_FILL
   {9, SHAPE_OBJ_COPY, true, false},  // RECT_BITMAP_COPY
   {7, SHAPE_OBJ_COPY, false, false}, // RECT_PIXMAP_COPY
   {1, SHAPE_FREE, false, false},     // FREE_OBJECT
   {6, SHAPE_FILL, false, true},      // RECT_ROP_FILL
   {7, SHAPE_COPY, false, true},      // RECT_ROP_COPY
   {8, SHAPE_OBJ_FILL, true, true},   // RECT_ROP_BITMAP_FILL
   {6, SHAPE_OBJ_FILL, false, true},  // RECT_ROP_PIXMAP_FILL
   {10, SHAPE_OBJ_COPY, true, true},  // RECT_ROP_BITMAP_COPY
   {8, SHAPE_OBJ_COPY, false, true},  // RECT_ROP_PIXMAP_COPY
};

constexpr uint32_t kRopCopy = 3;

void
SVGADecode(SVGAShared *b, uint32_t cmd, const uint32_t *op, SVGADraw *dr)
{
   const SVGACommandInfo &info = kCommands[cmd];
   *dr = SVGADraw{};
   dr->cmd = cmd;
   dr->rop = info.rop ? op[info.operands - 1] : kRopCopy;
   unsigned k = 0;
   switch (info.shape) {
   case SHAPE_FILL:
      dr->fg = op[k++] & b->colorMask;
      break;
   case SHAPE_OBJ_FILL:
   case SHAPE_OBJ_COPY:
      dr->id = op[k++];
      break;
   default:
      break;
   }
   if (info.shape == SHAPE_COPY || info.shape == SHAPE_OBJ_COPY) {
      dr->sx = (int32_t)op[k++];
      dr->sy = (int32_t)op[k++];
   }
   dr->dx = (int32_t)op[k++];
   dr->dy = (int32_t)op[k++];
   dr->w = (int32_t)op[k++];
   dr->h = (int32_t)op[k++];
   if (info.shape == SHAPE_FILL || info.shape == SHAPE_OBJ_FILL) {
      dr->sx = dr->dx;
      dr->sy = dr->dy;
   }
   if (info.bitmap) {
      dr->fg = op[k++] & b->colorMask;
      dr->bg = op[k++] & b->colorMask;
   }
   /* The bitmap commands' rop is masked like their colours. */
   if (info.rop && info.bitmap) {
      dr->rop &= b->colorMask;
   }
}


/* The back end's accelerated slot for the command; -1 when it has none. */
int
SVGAAccel(SVGAShared *b, const SVGADraw &d)
{
   const SVGABackend *be = SVGABe();
#define SVGA_TRY(slot, ...) return be->slot != nullptr ? (be->slot(b, __VA_ARGS__) ? 1 : 0) : -1
   switch (d.cmd) {
   case SVGA_CMD_RECT_FILL:
      SVGA_TRY(fill, d.fg, d.dx, d.dy, d.w, d.h);
   case SVGA_CMD_RECT_COPY:
      SVGA_TRY(copy, d.sx, d.sy, d.dx, d.dy, d.w, d.h);
   case SVGA_CMD_RECT_BITMAP_FILL:
      SVGA_TRY(bitmapFill, d.id, d.fg, d.bg, d.dx, d.dy, d.w, d.h);
   case SVGA_CMD_RECT_PIXMAP_FILL:
      SVGA_TRY(pixmapFill, d.id, d.dx, d.dy, d.w, d.h);
   case SVGA_CMD_RECT_BITMAP_COPY:
      SVGA_TRY(bitmapCopy, d.id, d.fg, d.bg, d.sx, d.sy, d.dx, d.dy, d.w, d.h);
   case SVGA_CMD_RECT_PIXMAP_COPY:
      SVGA_TRY(pixmapCopy, d.id, d.sx, d.sy, d.dx, d.dy, d.w, d.h);
   case SVGA_CMD_RECT_ROP_FILL:
      SVGA_TRY(ropFill, d.fg, d.rop, d.dx, d.dy, d.w, d.h);
   case SVGA_CMD_RECT_ROP_COPY:
      SVGA_TRY(ropCopy, d.sx, d.sy, d.rop, d.dx, d.dy, d.w, d.h);
   case SVGA_CMD_RECT_ROP_BITMAP_FILL:
      SVGA_TRY(ropBitmapFill, d.id, d.fg, d.bg, d.rop, d.dx, d.dy, d.w, d.h);
   case SVGA_CMD_RECT_ROP_PIXMAP_FILL:
      SVGA_TRY(ropPixmapFill, d.id, d.rop, d.dx, d.dy, d.w, d.h);
   case SVGA_CMD_RECT_ROP_BITMAP_COPY:
      SVGA_TRY(ropBitmapCopy, d.id, d.fg, d.bg, d.sx, d.sy, d.rop, d.dx, d.dy, d.w, d.h);
   case SVGA_CMD_RECT_ROP_PIXMAP_COPY:
      SVGA_TRY(ropPixmapCopy, d.id, d.sx, d.sy, d.rop, d.dx, d.dy, d.w, d.h);
   default:
      return -1;
   }
#undef SVGA_TRY
}


void
SVGASoftware(SVGAShared *b, bool toHost, const SVGADraw &d)
{
   const SVGACommandInfo &info = kCommands[d.cmd];
   switch (info.shape) {
   case SHAPE_FILL:
      SVGAEmulate_RectRopFill(b, toHost, d.fg, d.rop, d.dx, d.dy, d.w, d.h);
      break;
   case SHAPE_COPY:
      SVGAEmulate_RectRopCopy(b, toHost, d.sx, d.sy, d.dx, d.dy, d.w, d.h, d.rop);
      break;
   case SHAPE_OBJ_FILL:
   case SHAPE_OBJ_COPY:
      SVGAEmulate_ObjectRect(b, toHost, d.id, info.bitmap, d.fg, d.bg, d.rop, d.sx, d.sy, d.dx,
                             d.dy, d.w, d.h);
      break;
   default:
      break;
   }
}


void
SVGASyncIfNeeded(SVGAShared *b)
{
   if (b->syncNeeded) {
      if (SVGABe()->sync != nullptr) {
         SVGABe()->sync(b);
      }
      b->updateState = SVGA_UPDATE_SYNCED;
      b->syncNeeded = 0;
   }
}


void
SVGADrawCommand(SVGAShared *b, SVGADraw d)
{
   const SVGACommandInfo &info = kCommands[d.cmd];
   bool hasId = info.shape == SHAPE_OBJ_FILL || info.shape == SHAPE_OBJ_COPY;
   if (hasId && d.id >= SVGA_MAX_OBJECTS) {
      Log("Drawing object ID out of range\n");
      return;
   }
   if (info.shape == SHAPE_COPY) {
      if (!SVGA_ClipRect(b, &d.sx, &d.sy, &d.w, &d.h)) {
         return;
      }
   }
   if (!SVGA_ClipRect(b, &d.dx, &d.dy, &d.w, &d.h) || d.w == 0 || d.h == 0) {
      return;
   }
   if (info.shape == SHAPE_FILL || info.shape == SHAPE_OBJ_FILL) {
      d.sx = d.dx;
      d.sy = d.dy;
   }
   int accel = SVGAAccel(b, d);
   if (accel >= 0 && b->direct) {
      b->syncNeeded = 1;
      return;
   }
   SVGASyncIfNeeded(b);
   bool toHost = accel < 0 && b->direct;
   SVGASoftware(b, toHost, d);
   if (accel == 1 || b->direct) {
      return;
   }
   SVGAPushRect(b, d.dx, d.dy, d.dx + d.w, d.dy + d.h);
}


/* The pending update box of a pass. */
struct SVGABox {
   bool valid;
   int32_t x, y, w, h;
};

void
SVGABoxPush(SVGAShared *b, SVGABox *box)
{
   if (box->valid) {
      SVGAPushRect(b, box->x, box->y, box->x + box->w, box->y + box->h);
      box->valid = false;
   }
}


void
SVGAUpdateCommand(SVGAShared *b, SVGABox *box, int32_t x, int32_t y, int32_t w, int32_t h)
{
   if (b->direct || !SVGA_ClipRect(b, &x, &y, &w, &h) || w == 0 || h == 0) {
      return;
   }
   if (!box->valid) {
      *box = SVGABox{true, x, y, w, h};
      return;
   }
   if (box->x < x + w && x < box->x + box->w && box->y < y + h && y < box->y + box->h) {
      int32_t x2 = box->x + box->w > x + w ? box->x + box->w : x + w;
      int32_t y2 = box->y + box->h > y + h ? box->y + box->h : y + h;
      box->x = box->x < x ? box->x : x;
      box->y = box->y < y ? box->y : y;
      box->w = x2 - box->x;
      box->h = y2 - box->y;
      return;
   }
   SVGABoxPush(b, box);
   *box = SVGABox{true, x, y, w, h};
}


/* A define command with all its data: the object table and the back end. */
void
SVGADefineDone(SVGAShared *b, uint32_t cmd, uint32_t id, uint32_t w, uint32_t h, uint32_t depth,
               uint32_t row, const uint32_t *data)
{
   bool bitmap = cmd == SVGA_CMD_DEFINE_BITMAP || cmd == SVGA_CMD_DEFINE_BITMAP_SCANLINE;
   bool scanline = cmd == SVGA_CMD_DEFINE_BITMAP_SCANLINE || cmd == SVGA_CMD_DEFINE_PIXMAP_SCANLINE;
   if (!bitmap && depth != b->reg[SVGA_REG_BITS_PER_PIXEL]) {
      Log("Pixmap depth not equal to screen depth\n");
      return;
   }
   if (id >= SVGA_MAX_OBJECTS) {
      Log("Drawing object ID out of range\n");
      return;
   }
   if (bitmap) {
      depth = 1;
   }
   const SVGABackend *be = SVGABe();
   if (!scanline) {
      if (bitmap && be->defineBitmap != nullptr) {
         be->defineBitmap(b, id, w, h, data);
      } else if (!bitmap && be->definePixmap != nullptr) {
         be->definePixmap(b, id, w, h, depth, data);
      }
      SVGAEmulate_DefineObject(b, id, w, h, depth, data);
      return;
   }
   SVGAEmulate_DefineObjectRow(b, id, w, h, depth, row, data);
   const SVGAObject *o = SVGAEmulate_Object(b, id);
   if (o != nullptr && h > 0 && row == h - 1) {
      if (bitmap && be->defineBitmap != nullptr) {
         be->defineBitmap(b, id, w, h, o->data);
      } else if (!bitmap && be->definePixmap != nullptr) {
         be->definePixmap(b, id, w, h, depth, o->data);
      }
   }
}


uint64_t
SVGADefineWords(uint32_t cmd, uint32_t w, uint32_t h, uint32_t depth)
{
   bool bitmap = cmd == SVGA_CMD_DEFINE_BITMAP || cmd == SVGA_CMD_DEFINE_BITMAP_SCANLINE;
   bool scanline = cmd == SVGA_CMD_DEFINE_BITMAP_SCANLINE || cmd == SVGA_CMD_DEFINE_PIXMAP_SCANLINE;
   uint64_t rowWords = ((uint64_t)w * (bitmap ? 1 : depth) + 31) / 32;
   return scanline ? rowWords : rowWords * h;
}


void
SVGAFreeData(SVGAShared *b)
{
   SVGADevice *d = SVGADeviceOf(b);
   if (d != nullptr) {
      free(d->fifoData);
      d->fifoData = nullptr;
   }
   b->fifoData = 0;
}


/* Continues a half-received define; false while words are still missing. */
bool
SVGAContinue(SVGAShared *b, const SVGARing &r, uint32_t *pos)
{
   SVGADevice *d = SVGADeviceOf(b);
   uint32_t cmd = b->fifoLastCommand;
   if (cmd < SVGA_CMD_DEFINE_BITMAP || cmd > SVGA_CMD_DEFINE_PIXMAP_SCANLINE ||
       d->fifoData == nullptr || b->fifoDataIndex > b->fifoDataSize) {
      Log("Unknown continued command 0x%x in SVGA command FIFO\n", cmd);
      b->fifoCont = 0;
      SVGAFreeData(b);
      return true;
   }
   while (b->fifoDataIndex < b->fifoDataSize && *pos != r.next) {
      d->fifoData[b->fifoDataIndex++] = SVGARingRead(r, pos);
   }
   SVGARingStore(r, *pos);
   if (b->fifoDataIndex < b->fifoDataSize) {
      return false;
   }
   b->fifoCont = 0;
   SVGADefineDone(b, cmd, b->fifoLastID, b->fifoLastWidth, b->fifoLastHeight, b->fifoLastDepth,
                  b->fifoLastRow, d->fifoData);
   SVGAFreeData(b);
   return true;
}


/* Reads and carries out one define command; false ends the pass. */
bool
SVGADefine(SVGAShared *b, const SVGARing &r, uint32_t *pos, uint32_t cmd, const uint32_t *op,
           uint32_t *small)
{
   bool pixmap = cmd == SVGA_CMD_DEFINE_PIXMAP || cmd == SVGA_CMD_DEFINE_PIXMAP_SCANLINE;
   bool scanline = cmd == SVGA_CMD_DEFINE_BITMAP_SCANLINE || cmd == SVGA_CMD_DEFINE_PIXMAP_SCANLINE;
   uint32_t id = op[0], w = op[1], h = op[2];
   uint32_t depth = pixmap ? op[3] : 1;
   uint32_t row = scanline ? op[pixmap ? 4 : 3] : 0;
   uint64_t n = SVGADefineWords(cmd, w, h, depth);
   uint32_t *buf = small;
   if (n > SVGA_SMALL_DEFINE_WORDS) {
      buf = static_cast<uint32_t *>(malloc((size_t)n * 4 + 4));
      if (buf == nullptr) {
         Log("SVGA FIFO: no memory for a define of %u words\n", (uint32_t)n);
         return false;
      }
   }
   uint32_t got = 0;
   while (got < n && *pos != r.next) {
      buf[got++] = SVGARingRead(r, pos);
   }
   if (got < n && n <= SVGA_SMALL_DEFINE_WORDS) {
      return false; // read again whole at the next pass
   }
   if (got < n) {
      SVGADevice *d = SVGADeviceOf(b);
      b->fifoCont = 1;
      b->fifoLastCommand = cmd;
      b->fifoLastID = id;
      b->fifoLastWidth = w;
      b->fifoLastHeight = h;
      b->fifoLastDepth = depth;
      b->fifoLastRow = row;
      b->fifoDataIndex = got;
      b->fifoDataSize = (uint32_t)n;
      d->fifoData = buf;
      b->fifoData = SVGA_FIFO_DATA_ID;
      SVGARingStore(r, *pos);
      return false;
   }
   SVGARingStore(r, *pos);
   SVGADefineDone(b, cmd, id, w, h, depth, row, buf);
   if (buf != small) {
      free(buf);
   }
   return true;
}


/* Reads and carries out one command at *pos; false ends the pass. */
bool
SVGAFifoCommand(SVGAShared *b, const SVGARing &r, uint32_t *pos, SVGABox *box, uint32_t *small)
{
   uint32_t cmd = r.mem[*pos];
   if (box->valid && cmd != SVGA_CMD_UPDATE) {
      SVGABoxPush(b, box);
   }
   if (cmd == 0 || cmd > SVGA_CMD_MAX) {
      Log("Unknown command 0x%x in SVGA command FIFO\n", cmd);
      SVGARingRead(r, pos);
      SVGARingStore(r, *pos);
      return false;
   }
   const SVGACommandInfo &info = kCommands[cmd];
   if (SVGARingAvail(r, *pos) < 1u + info.operands) {
      return false; // the guest has not written all operands yet
   }
   uint32_t p = *pos;
   SVGARingRead(r, &p);
   uint32_t op[SVGA_MAX_OPERANDS];
   for (unsigned i = 0; i < info.operands; i++) {
      op[i] = SVGARingRead(r, &p);
   }
   if (info.shape == SHAPE_DEFINE) {
      bool pixmap = cmd == SVGA_CMD_DEFINE_PIXMAP || cmd == SVGA_CMD_DEFINE_PIXMAP_SCANLINE;
      uint32_t depth = pixmap ? op[3] : 1;
      if (depth > 32 || SVGADefineWords(cmd, op[1], op[2], depth) > SVGA_MAX_DEFINE_WORDS) {
         /* Data that could never fit: the command and its operands go, the
          * pass ends, the log says why. */
         Log("SVGA FIFO: define command 0x%x of %ux%u at depth %u is too large\n", cmd, op[1],
             op[2], depth);
         *pos = p;
         SVGARingStore(r, *pos);
         return false;
      }
      bool done = SVGADefine(b, r, &p, cmd, op, small);
      if (done || b->fifoCont) {
         *pos = p;
      }
      return done;
   }
   *pos = p;
   SVGARingStore(r, *pos);
   if (info.shape == SHAPE_UPDATE) {
      SVGAUpdateCommand(b, box, (int32_t)op[0], (int32_t)op[1], (int32_t)op[2], (int32_t)op[3]);
   } else if (info.shape == SHAPE_FREE) {
      if (op[0] >= SVGA_MAX_OBJECTS) {
         Log("Drawing object ID out of range\n");
      } else {
         if (SVGABe()->freeObject != nullptr) {
            SVGABe()->freeObject(b, op[0]);
         }
         SVGAEmulate_FreeObject(b, op[0]);
      }
   } else {
      SVGADraw d;
      SVGADecode(b, cmd, op, &d);
      SVGADrawCommand(b, d);
   }
   return true;
}

} // namespace


void
SVGA_ProcessFIFO(SVGAShared *b)
{
   b->reg[SVGA_REG_BUSY] = 1;
   SVGARing r;
   if (SVGARingOpen(b, &r)) {
      static uint32_t small[SVGA_SMALL_DEFINE_WORDS];
      uint32_t pos = r.stop;
      SVGABox box = {};
      bool go = !b->fifoCont || SVGAContinue(b, r, &pos);
      while (go && !b->fifoCont && pos != r.next) {
         go = SVGAFifoCommand(b, r, &pos, &box, small);
      }
      SVGABoxPush(b, &box);
   }
   b->reg[SVGA_REG_BUSY] = 0;
}


uint32_t
SVGA_ProcessFIFOAction(void *data, uint32_t *)
{
   SVGAShared *b = static_cast<SVGAShared *>(data);
   if (SVGARunning(b) && b->accelerated == 1) {
      SVGA_ProcessFIFO(b);
   }
   SVGASyncIfNeeded(b);
   return SVGA_CALL_DONE;
}


void
SVGAFifoFree(SVGAShared *b)
{
   SVGAFreeData(b);
   b->fifoCont = 0;
}


void
SVGAFifoCheckpoint(CheckpointState *cs, SVGAShared *b)
{
   SVGADevice *d = SVGADeviceOf(b);
   if (d == nullptr || d->fifo == nullptr) {
      return;
   }
   uint32_t *mem = reinterpret_cast<uint32_t *>(d->fifo);
   for (int32_t i = 0; i < (int32_t)SVGA_FIFO_CONTROL_WORDS; i++) {
      CPT_Item32A(cs, "FIFO", i, -1, &mem[i]);
   }
   SVGARing r;
   if (SVGARingOpen(b, &r)) {
      for (uint32_t k = r.stop; k != r.next;) {
         CPT_Item32A(cs, "FIFO", (int32_t)k, -1, &mem[k]);
         if (++k == r.max) {
            k = r.min;
         }
      }
   }
   CPT_Item8A(cs, "fifoCont", -1, -1, &b->fifoCont);
   if (!b->fifoCont) {
      return;
   }
   CPT_Item32A(cs, "fifoLastCommand", -1, -1, &b->fifoLastCommand);
   CPT_Item32A(cs, "fifoLastID", -1, -1, &b->fifoLastID);
   CPT_Item32A(cs, "fifoLastWidth", -1, -1, &b->fifoLastWidth);
   CPT_Item32A(cs, "fifoLastHeight", -1, -1, &b->fifoLastHeight);
   CPT_Item32A(cs, "fifoLastDepth", -1, -1, &b->fifoLastDepth);
   CPT_Item32A(cs, "fifoLastRow", -1, -1, &b->fifoLastRow);
   CPT_Item32A(cs, "fifoDataIndex", -1, -1, &b->fifoDataIndex);
   CPT_Item32A(cs, "fifoDataSize", -1, -1, &b->fifoDataSize);
   if (CPT_Restoring(cs)) {
      free(d->fifoData);
      d->fifoData = nullptr;
      if (b->fifoDataSize > SVGA_MAX_DEFINE_WORDS || b->fifoDataIndex > b->fifoDataSize) {
         b->fifoCont = 0; // a damaged file: drop the half-received command
         b->fifoData = 0;
         return;
      }
      d->fifoData = static_cast<uint32_t *>(calloc((size_t)b->fifoDataSize + 1, 4));
      b->fifoData = d->fifoData != nullptr ? (uint32_t)SVGA_FIFO_DATA_ID : 0u;
      if (d->fifoData == nullptr) {
         b->fifoCont = 0;
         return;
      }
   }
   CPT_Block(cs, "fifoData", -1, -1, d->fifoData, b->fifoDataSize * 4, 0);
}
