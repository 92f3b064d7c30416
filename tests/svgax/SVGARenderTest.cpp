// Software drawing of the SVGA adapter at every depth, against a per-pixel model that
// reads the whole source before it writes: fills, overlapping copies in every direction
// and tiled copies, plain and through all sixteen raster operations, with the bytes
// around each rectangle checked too; and the refusals of what cannot be drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "display/svga/SVGARender.h"

namespace {

std::string logged;

} // namespace

// The drawing units log through the program's Log; the test keeps the lines.
void
Log(const char *fmt, ...)
{
   char buf[1024];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   logged += buf;
}

namespace {

uint32_t
ModelRop(uint32_t rop, uint32_t s, uint32_t d)
{
   switch (rop) {
   case 0:
      return 0;
   case 1:
      return s & d;
   case 2:
      return s & ~d;
   case 3:
      return s;
   case 4:
      return ~s & d;
   case 5:
      return d;
   case 6:
      return s ^ d;
   case 7:
      return s | d;
   case 8:
      return ~(s | d);
   case 9:
      return ~(s ^ d);
   case 10:
      return ~d;
   case 11:
      return s | ~d;
   case 12:
      return ~s;
   case 13:
      return ~s | d;
   case 14:
      return ~(s & d);
   default:
      return ~0u;
   }
}

// A frame buffer with a padded pitch, guard bytes after it, and a model of its pixels.
struct Screen {
   Screen(uint32_t bpp, int w, int h, uint32_t seed) : bpp(bpp), w(w), h(h)
   {
      pitch = (uint32_t)w * bpp / 8 + 5; // odd padding: unaligned 16- and 32-bit pixels
      mem.resize((size_t)pitch * h + 64);
      std::mt19937 rng(seed);
      for (auto &b : mem)
         b = (uint8_t)rng();
      fb = SVGAFrameBuffer{mem.data(), (uint64_t)pitch * h, pitch, bpp};
   }
   uint32_t
   Mask() const
   {
      return bpp == 32 ? ~0u : (1u << bpp) - 1;
   }
   uint32_t
   Get(const std::vector<uint8_t> &m, int x, int y) const
   {
      return SVGARender_LoadPixel(m.data() + (size_t)y * pitch + (size_t)x * bpp / 8, bpp);
   }
   void
   Set(std::vector<uint8_t> &m, int x, int y, uint32_t v) const
   {
      SVGARender_StorePixel(m.data() + (size_t)y * pitch + (size_t)x * bpp / 8, bpp, v & Mask());
   }
   uint32_t bpp;
   int w, h;
   uint32_t pitch;
   std::vector<uint8_t> mem;
   SVGAFrameBuffer fb;
};

void
ExpectSameBytes(const std::vector<uint8_t> &want, const std::vector<uint8_t> &got,
                const std::string &what)
{
   ASSERT_EQ(want.size(), got.size());
   for (size_t i = 0; i < want.size(); i++) {
      if (want[i] != got[i]) {
         ADD_FAILURE() << what << ": first wrong byte at " << i << " want " << (int)want[i]
                       << " got " << (int)got[i];
         return;
      }
   }
}

class RenderDepth : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RenderDepth, FillsAndCopiesMatchThePixelModelForEveryRop)
{
   const uint32_t bpp = GetParam();
   std::mt19937 rng(bpp);
   for (uint32_t rop = 0; rop < 16; rop++) {
      for (int round = 0; round < 6; round++) {
         Screen s(bpp, 37, 23, rop * 31 + round);
         int w = 1 + (int)(rng() % 20), h = 1 + (int)(rng() % 12);
         int x = (int)(rng() % (s.w - w + 1)), y = (int)(rng() % (s.h - h + 1));
         uint32_t color = (uint32_t)rng();
         std::vector<uint8_t> want = s.mem;
         for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
               s.Set(want, x + i, y + j, ModelRop(rop, color, s.Get(want, x + i, y + j)));
         ASSERT_TRUE(SVGARender_Fill(&s.fb, color, rop, x, y, w, h));
         ExpectSameBytes(want, s.mem, "fill rop " + std::to_string(rop));

         // A copy that overlaps its source, in a random direction.
         int sx = (int)(rng() % (s.w - w + 1)), sy = (int)(rng() % (s.h - h + 1));
         int dx = std::clamp(sx + (int)(rng() % 7) - 3, 0, s.w - w);
         int dy = round % 2 ? sy : std::clamp(sy + (int)(rng() % 5) - 2, 0, s.h - h);
         want = s.mem;
         std::vector<uint8_t> before = s.mem;
         for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
               s.Set(want, dx + i, dy + j,
                     ModelRop(rop, s.Get(before, sx + i, sy + j), s.Get(before, dx + i, dy + j)));
         ASSERT_TRUE(SVGARender_Copy(&s.fb, rop, sx, sy, dx, dy, w, h));
         ExpectSameBytes(want, s.mem,
                         "copy rop " + std::to_string(rop) + " from " + std::to_string(sx) + "," +
                            std::to_string(sy) + " to " + std::to_string(dx) + "," +
                            std::to_string(dy));
      }
   }
}

TEST_P(RenderDepth, TiledCopiesWrapThePatternFromTheSourcePosition)
{
   const uint32_t bpp = GetParam();
   // A 5 x 3 pattern at the screen depth with distinct pixels.
   uint32_t pw = 5, ph = 3;
   uint64_t rowWords = SVGARender_RowWords(pw, bpp);
   std::vector<uint32_t> words(rowWords * ph);
   std::mt19937 rng(bpp + 100);
   auto *bytes = reinterpret_cast<uint8_t *>(words.data());
   std::vector<uint32_t> pix(pw * ph);
   for (uint32_t j = 0; j < ph; j++)
      for (uint32_t i = 0; i < pw; i++) {
         uint32_t v = (uint32_t)rng() & (bpp == 32 ? ~0u : (1u << bpp) - 1);
         pix[j * pw + i] = v;
         SVGARender_StorePixel(bytes + j * rowWords * 4 + i * bpp / 8, bpp, v);
      }
   SVGAPixmap pat{pw, ph, bpp, words.data()};
   struct Case {
      uint32_t rop;
      int sx, sy, dx, dy, w, h;
   };
   const Case cases[] = {
      {3, 0, 0, 0, 0, 31, 19},   // anchored at the origin
      {3, 2, 1, 4, 3, 17, 9},    // starts inside the pattern, wraps after 3 columns and 2 rows
      {6, -3, -7, 1, 1, 12, 10}, // negative source positions still start inside the pattern
      {12, 7, 4, 30, 18, 7, 5},  // to the screen's corner
   };
   for (const Case &c : cases) {
      Screen s(bpp, 37, 23, (uint32_t)c.dx);
      std::vector<uint8_t> want = s.mem;
      for (int j = 0; j < c.h; j++)
         for (int i = 0; i < c.w; i++) {
            int px = ((c.sx + i) % 5 + 5) % 5, py = ((c.sy + j) % 3 + 3) % 3;
            s.Set(want, c.dx + i, c.dy + j,
                  ModelRop(c.rop, pix[py * pw + px], s.Get(want, c.dx + i, c.dy + j)));
         }
      ASSERT_TRUE(SVGARender_Tile(&s.fb, &pat, c.rop, c.sx, c.sy, c.dx, c.dy, c.w, c.h));
      ExpectSameBytes(want, s.mem,
                      "tile from " + std::to_string(c.sx) + "," + std::to_string(c.sy));
   }
}

INSTANTIATE_TEST_SUITE_P(Depths, RenderDepth, ::testing::Values(8u, 16u, 24u, 32u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                            return std::to_string(i.param) + "bpp";
                         });

// The overlapping copies of one row and one column, spelled out.
TEST(Render, OverlappingCopiesInARowAndAColumn)
{
   std::vector<uint8_t> row = {'A', 'B', 'C', 'D'};
   SVGAFrameBuffer fb{row.data(), 4, 4, 8};
   ASSERT_TRUE(SVGARender_Copy(&fb, SVGA_ROP_COPY, 0, 0, 1, 0, 3, 1));
   EXPECT_EQ(std::string(row.begin(), row.end()), "AABC");
   row = {'A', 'B', 'C', 'D'};
   ASSERT_TRUE(SVGARender_Copy(&fb, SVGA_ROP_OR, 1, 0, 0, 0, 3, 1)); // a rop copy reads ahead too
   EXPECT_EQ(std::string(row.begin(), row.end()),
             std::string({'B' | 'A', 'C' | 'B', 'D' | 'C', 'D'}));
   std::vector<uint8_t> col = {'A', 'B', 'C'};
   SVGAFrameBuffer colFb{col.data(), 3, 1, 8};
   ASSERT_TRUE(SVGARender_Copy(&colFb, SVGA_ROP_XOR, 0, 0, 0, 1, 1, 2));
   EXPECT_EQ(std::string(col.begin(), col.end()), std::string({'A', 'B' ^ 'A', 'C' ^ 'B'}));
}

// What cannot be drawn leaves every byte alone; a line tells why, except for what is simply empty.
TEST(Render, RefusesWhatDoesNotFitTheFrameBuffer)
{
   struct Case {
      const char *what;
      uint32_t bpp, pitch;
      uint64_t size;
      uint32_t rop;
      int64_t x, y, w, h;
      const char *log; // part of the line, or null: nothing logged
   };
   const Case cases[] = {
      {"depth 15", 15, 64, 64 * 16, 3, 0, 0, 2, 2, "Unsupported frame buffer depth"},
      {"zero pitch", 8, 0, 1024, 3, 0, 0, 2, 2, "line length"},
      {"rop 16", 8, 64, 64 * 16, 16, 0, 0, 2, 2, nullptr},
      {"empty", 32, 64, 64 * 16, 3, 3, 3, 0, 5, nullptr},
      {"past the line", 32, 64, 64 * 16, 3, 14, 0, 3, 1, "outside"},
      {"past the end", 16, 64, 64 * 16, 3, 0, 15, 2, 2, "outside"},
      {"negative", 8, 64, 64 * 16, 3, -1, 0, 2, 2, "refused"},
      {"huge", 24, 64, 64 * 16, 3, 0, 0, (int64_t)1 << 40, 1, "refused"},
      {"wraps 64 bits", 32, 0xFFFFFFFF, 64 * 16, 3, 0, 0xFFFFFFFF, 1, 0xFFFFFFFF, "outside"},
   };
   for (const Case &c : cases) {
      std::vector<uint8_t> mem(64 * 16, 0x5A);
      SVGAFrameBuffer fb{mem.data(), c.size, c.pitch, c.bpp};
      logged.clear();
      EXPECT_FALSE(SVGARender_Fill(&fb, 0, c.rop, c.x, c.y, c.w, c.h)) << c.what;
      EXPECT_FALSE(SVGARender_Copy(&fb, c.rop, 0, 0, c.x, c.y, c.w, c.h)) << c.what;
      EXPECT_EQ(std::count(mem.begin(), mem.end(), 0x5A), (long)mem.size()) << c.what;
      if (c.log == nullptr) {
         EXPECT_EQ(logged, "") << c.what;
      } else {
         EXPECT_NE(logged.find(c.log), std::string::npos) << c.what << ": " << logged;
      }
   }
   // A pattern without pixels or of another depth is not tiled.
   std::vector<uint8_t> mem(64 * 16, 0x5A);
   SVGAFrameBuffer fb{mem.data(), mem.size(), 64, 8};
   uint32_t word = 0x01020304;
   const SVGAPixmap bad[] = {
      {0, 4, 8, &word}, {4, 0, 8, &word}, {1, 1, 16, &word}, {1, 1, 8, nullptr}};
   for (const SVGAPixmap &p : bad) {
      logged.clear();
      EXPECT_FALSE(SVGARender_Tile(&fb, &p, SVGA_ROP_COPY, 0, 0, 0, 0, 8, 8));
      EXPECT_NE(logged, "");
   }
   EXPECT_EQ(std::count(mem.begin(), mem.end(), 0x5A), (long)mem.size());
}

} // namespace
