/*
 * DGASearch.cpp --
 *
 *    The frame-buffer search and the host mode choice of direct video,
 *    free of X so that both can be tested on fabricated memory and mode
 *    lists.
 */
#include "display/DGASearch.h"

#include <cstring>

namespace {

enum : uint32_t {
   DGA_HASH_BYTES = 32,
   DGA_ROW_STEP = 509, // a prime: the verifying rows spread over the test pattern
   DGA_MAX_ROWS = 400,
};

/* Rows read from the server, each once. */
struct DGARowCache {
   DGASearchRowReader reader;
   void *ctx;
   uint32_t lineBytes;
   uint8_t data[DGA_MAX_ROWS][64];
   bool have[DGA_MAX_ROWS];

   const uint8_t *
   Row(uint32_t r)
   {
      if (!have[r]) {
         if (!reader(ctx, r, data[r])) {
            return nullptr;
         }
         have[r] = true;
      }
      return data[r];
   }
};

/* The hash of a row: H = (H << 1) XOR byte over its first 32 bytes. */
uint32_t
DGASearchHash(const uint8_t *bytes)
{
   uint32_t h = 0;
   for (uint32_t i = 0; i < DGA_HASH_BYTES; i++) {
      h = (h << 1) ^ bytes[i];
   }
   return h;
}

} // namespace


bool
DGASearch_Geometry(uint32_t bpp, uint32_t width, uint32_t height, uint32_t pitch, uint64_t memSize,
                   DGASearchGeometry *g)
{
   if (bpp == 0 || bpp % 8 != 0 || bpp > 32 || width == 0 || height == 0) {
      return false;
   }
   g->bytesPP = bpp / 8;
   uint32_t p = (g->bytesPP + DGA_HASH_BYTES - 1) / g->bytesPP; // pixels covering 32 bytes
   g->w = width < p ? width : p;
   g->h = height < p ? height : p;
   g->lineBytes = g->bytesPP * g->w;
   g->rows = g->h < DGA_MAX_ROWS ? g->h : DGA_MAX_ROWS;
   g->firstRow = DGA_ROW_STEP % g->h;
   uint64_t screen = (uint64_t)pitch * height;
   if (g->lineBytes > pitch || screen > memSize) {
      return false;
   }
   /* The screen may also end exactly where the memory ends. */
   g->range = memSize - screen + 1;
   return true;
}


DGASearchResult
DGASearch_Scan(const uint8_t *mapping, uint32_t pitch, const DGASearchGeometry &g,
               DGASearchRowReader reader, void *ctx, uint64_t *offset)
{
   static DGARowCache cache;
   memset(cache.have, 0, sizeof cache.have);
   cache.reader = reader;
   cache.ctx = ctx;
   cache.lineBytes = g.lineBytes;
   if (g.lineBytes > sizeof cache.data[0]) {
      return DGA_SEARCH_NOT_FOUND;
   }
   const uint8_t *ref = cache.Row(g.firstRow);
   if (ref == nullptr) {
      return DGA_SEARCH_READ_FAILED;
   }
   /* A screen row shorter than the hash (a screen of a few pixels) is
    * compared byte for byte at every offset. */
   const bool hashed = g.lineBytes >= DGA_HASH_BYTES;
   const uint32_t want = hashed ? DGASearchHash(ref) : 0;
   const uint8_t *base = mapping + (uint64_t)g.firstRow * pitch;
   /* The hash of the 32 bytes ending at base + o + 31: shifting a 32-bit
    * word once per byte drops each byte after 32 more. */
   uint32_t h = 0;
   for (uint32_t i = 0; hashed && i < DGA_HASH_BYTES - 1; i++) {
      h = (h << 1) ^ base[i];
   }
   for (uint64_t o = 0; o < g.range; o++) {
      if (hashed) {
         h = (h << 1) ^ base[o + DGA_HASH_BYTES - 1];
      }
      if (h != want || memcmp(base + o, ref, g.lineBytes) != 0) {
         continue;
      }
      bool match = true;
      uint32_t r = g.firstRow;
      for (uint32_t k = 1; k < g.rows && match; k++) {
         r = (r + DGA_ROW_STEP) % g.h;
         const uint8_t *row = cache.Row(r);
         if (row == nullptr) {
            return DGA_SEARCH_READ_FAILED;
         }
         match = memcmp(mapping + (uint64_t)r * pitch + o, row, g.lineBytes) == 0;
      }
      if (match) {
         *offset = o;
         return DGA_SEARCH_FOUND;
      }
   }
   return DGA_SEARCH_NOT_FOUND;
}


int
DGASearch_ChooseModeLine(const XInfoModeLine *lines, int count, int width, int height)
{
   int best = 0;
   int64_t bestSlack = (int64_t)width + height;
   for (int i = 0; i < count; i++) {
      /* A line narrower or lower than the guest cannot show it, however
       * much it has to spare in the other direction. */
      if (lines[i].hsize < width || lines[i].vsize < height) {
         continue;
      }
      int64_t slack = ((int64_t)lines[i].hsize - width) + ((int64_t)lines[i].vsize - height);
      if (slack == 0) {
         return i;
      }
      if (slack < bestSlack) {
         best = i;
         bestSlack = slack;
      }
   }
   return best;
}


int
DGASearch_ChooseDGA2Mode(const DGAHostMode *modes, int count, int width, int height, int depth,
                         int bitsPerPixel)
{
   int best = -1;
   int64_t bestSlack = 0;
   for (int i = 0; i < count; i++) {
      const DGAHostMode &m = modes[i];
      if (m.depth != depth || m.bitsPerPixel != bitsPerPixel || m.viewportWidth < width ||
          m.viewportHeight < height) {
         continue;
      }
      int64_t slack = ((int64_t)m.viewportWidth - width) + ((int64_t)m.viewportHeight - height);
      if (best < 0 || slack < bestSlack) {
         best = i;
         bestSlack = slack;
      }
   }
   return best;
}
