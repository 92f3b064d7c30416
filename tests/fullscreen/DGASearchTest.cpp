// The frame-buffer search and the host mode choice of direct video, without an X server: a
// screen fabricated in memory at a known offset and pitch, rows read back as the server
// would give them, and tables of mode lines and DGA 2 modes against guest sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "display/DGASearch.h"

namespace {

// A screen as the search sees it: the test pattern (two lines across the compared corner
// on white) over noise, stored in a frame buffer of its own at offset with pitch.
struct FakeScreen {
   uint32_t bpp, width, height, pitch, offset;
   std::vector<uint8_t> pixels; // the screen, rows of width * bpp / 8 bytes
   std::vector<uint8_t> memory;
   int readsFailAfter = -1; // rows read before the server stops answering
   int reads = 0;

   FakeScreen(uint32_t bpp_, uint32_t w, uint32_t h, uint32_t pitch_, uint32_t off, uint64_t size)
       : bpp(bpp_), width(w), height(h), pitch(pitch_), offset(off), memory(size)
   {
      uint32_t B = bpp / 8;
      std::mt19937 rng(bpp * 7 + off);
      pixels.resize((size_t)w * h * B);
      for (auto &v : pixels)
         v = (uint8_t)rng();
      DGASearchGeometry g;
      EXPECT_TRUE(DGASearch_Geometry(bpp, w, h, pitch, size, &g));
      for (uint32_t y = 0; y < g.h; y++)
         for (uint32_t x = 0; x < g.w; x++) {
            bool line = x == y * (g.w / 2) / g.h || x == g.w - 1 - y * (g.w / 2) / g.h;
            memset(&pixels[((size_t)y * w + x) * B], line ? 0x3C : 0xFF, B);
         }
      for (auto &v : memory)
         v = (uint8_t)rng();
      Store(offset);
   }
   void
   Store(uint64_t at)
   {
      for (uint32_t y = 0; y < height; y++)
         memcpy(&memory[at + (uint64_t)y * pitch], &pixels[(size_t)y * width * (bpp / 8)],
                (size_t)width * (bpp / 8));
   }
   static bool
   Read(void *ctx, uint32_t row, uint8_t *out)
   {
      FakeScreen *s = static_cast<FakeScreen *>(ctx);
      if (s->readsFailAfter >= 0 && s->reads >= s->readsFailAfter)
         return false;
      s->reads++;
      DGASearchGeometry g;
      DGASearch_Geometry(s->bpp, s->width, s->height, s->pitch, s->memory.size(), &g);
      memcpy(out, &s->pixels[(size_t)row * s->width * (s->bpp / 8)], g.lineBytes);
      return true;
   }
   DGASearchResult
   Search(uint64_t *found)
   {
      DGASearchGeometry g;
      if (!DGASearch_Geometry(bpp, width, height, pitch, memory.size(), &g))
         return DGA_SEARCH_NOT_FOUND;
      return DGASearch_Scan(memory.data(), pitch, g, Read, this, found);
   }
};

struct SearchCase {
   uint32_t bpp, width, height, pitch, offset;
   uint64_t size;
};

class DGASearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(DGASearchTest, FindsTheVisibleScreenAtItsOffset)
{
   const SearchCase &c = GetParam();
   FakeScreen s(c.bpp, c.width, c.height, c.pitch, c.offset, c.size);
   uint64_t found = ~0ull;
   ASSERT_EQ(s.Search(&found), DGA_SEARCH_FOUND);
   EXPECT_EQ(found, c.offset);
   DGASearchGeometry g;
   ASSERT_TRUE(DGASearch_Geometry(c.bpp, c.width, c.height, c.pitch, c.size, &g));
   EXPECT_LE(s.reads, (int)g.rows) << "every row is read from the server once at most";
}

INSTANTIATE_TEST_SUITE_P(
   Layouts, DGASearchTest,
   ::testing::Values(SearchCase{8, 640, 480, 640, 0, 640 * 480},            // exactly full
                     SearchCase{8, 640, 480, 1024, 12345, 1 << 20},         // padded lines
                     SearchCase{16, 800, 600, 1600, 4096 * 7 + 2, 2 << 20}, // odd offset
                     SearchCase{24, 320, 200, 960, 777, 1 << 20},           // 3-byte pixels
                     SearchCase{32, 1024, 768, 4096, 4096 * 100, 4 << 20},
                     SearchCase{32, 6, 4, 64, 300, 4096})); // screen narrower than 32 bytes' pixels

TEST(DGASearch, GeometryFollowsThePixelSizeAndScreen)
{
   DGASearchGeometry g;
   ASSERT_TRUE(DGASearch_Geometry(32, 1024, 768, 4096, 4096 * 800, &g));
   EXPECT_EQ(g.w, 8u); // (4 + 31) / 4 pixels cover 32 bytes
   EXPECT_EQ(g.h, 8u);
   EXPECT_EQ(g.lineBytes, 32u);
   EXPECT_EQ(g.firstRow, 509u % 8);
   EXPECT_EQ(g.range, 4096u * 32 + 1); // offsets 0 to memory size - screen size
   ASSERT_TRUE(DGASearch_Geometry(8, 20, 10, 20, 400, &g));
   EXPECT_EQ(g.w, 20u); // the screen's width when it is narrower
   EXPECT_EQ(g.h, 10u);
   EXPECT_EQ(g.rows, 10u);
   // A screen that does not fit, or pixels that are not whole bytes: no search.
   EXPECT_FALSE(DGASearch_Geometry(32, 1024, 768, 4096, 4096 * 700, &g));
   EXPECT_FALSE(DGASearch_Geometry(4, 1024, 768, 512, 1 << 20, &g));
}

TEST(DGASearch, TwoCopiesGiveTheFirstAndDecoysAreRejected)
{
   FakeScreen s(16, 400, 300, 800, 90000, 1 << 20);
   s.Store(20000); // an earlier copy of the whole screen
   uint64_t found = 0;
   ASSERT_EQ(s.Search(&found), DGA_SEARCH_FOUND);
   EXPECT_EQ(found, 20000u);

   // Only the reference row (and none of the others) at an earlier offset: not a match.
   FakeScreen d(16, 400, 300, 800, 90000, 1 << 20);
   DGASearchGeometry g;
   ASSERT_TRUE(DGASearch_Geometry(16, 400, 300, 800, 1 << 20, &g));
   memcpy(&d.memory[1000 + (uint64_t)g.firstRow * 800], &d.pixels[(size_t)g.firstRow * 400 * 2],
          g.lineBytes);
   ASSERT_EQ(d.Search(&found), DGA_SEARCH_FOUND);
   EXPECT_EQ(found, 90000u);
}

TEST(DGASearch, NoScreenOrNoServerIsReported)
{
   FakeScreen s(32, 100, 50, 400, 5000, 1 << 16);
   s.pixels[0] ^= 0x80; // the server's screen no longer matches memory
   uint64_t found = 0;
   EXPECT_EQ(s.Search(&found), DGA_SEARCH_NOT_FOUND);

   FakeScreen r(32, 100, 50, 400, 5000, 1 << 16);
   r.readsFailAfter = 1; // the reference row comes, the verifying rows do not
   EXPECT_EQ(r.Search(&found), DGA_SEARCH_READ_FAILED);
   r.readsFailAfter = 0;
   r.reads = 0;
   EXPECT_EQ(r.Search(&found), DGA_SEARCH_READ_FAILED);
}

struct ModeCase {
   std::vector<XInfoModeLine> lines;
   int width, height;
   int want; // index; the caller rejects a choice that does not hold the guest
};

TEST(DGASearch, ModeLineChoice)
{
   const std::vector<XInfoModeLine> std3 = {{1024, 768, 0}, {800, 600, 0}, {640, 480, 0}};
   const ModeCase cases[] = {
      {std3, 800, 600, 1},   // exact fit
      {std3, 700, 500, 1},   // least slack among the larger ones
      {std3, 1280, 1024, 0}, // none holds it: the first, which the caller rejects
      // Lines that spare more than the guest's own width plus height are not taken.
      {std3, 320, 200, 0},
      {std3, 600, 400, 2},
      // Equal slack: the earlier line wins.
      {{{1280, 1024, 0}, {1024, 700, 0}, {1000, 724, 0}}, 800, 600, 1},
      // A line wide enough with slack to spare but too low does not win over one that fits.
      {{{1600, 500, 0}, {1024, 768, 0}, {1280, 580, 0}}, 800, 600, 1},
      {{}, 640, 480, 0},
   };
   for (const ModeCase &c : cases) {
      EXPECT_EQ(DGASearch_ChooseModeLine(c.lines.data(), (int)c.lines.size(), c.width, c.height),
                c.want)
         << c.width << "x" << c.height;
   }
}

TEST(DGASearch, DGA2ModeChoice)
{
   auto mode = [](int num, int vw, int vh, int depth, int bpp) {
      return DGAHostMode{num, 0, vw, vh, vw * bpp / 8, depth, bpp, vw, vh};
   };
   const std::vector<DGAHostMode> modes = {mode(1, 1280, 1024, 24, 32), mode(2, 1024, 768, 16, 16),
                                           mode(3, 1024, 768, 24, 32),  mode(4, 800, 600, 24, 32),
                                           mode(5, 900, 700, 24, 32),   mode(6, 850, 750, 24, 32)};
   struct Case {
      int w, h, depth, bpp, want;
   } cases[] = {
      {800, 600, 24, 32, 3},
      {1024, 768, 16, 16, 1},
      {1000, 700, 24, 32, 2},
      {1600, 1200, 24, 32, -1},
      {640, 480, 8, 8, -1},
      {800, 650, 24, 32, 4}, // 900x700 and 850x750 both spare 150: the earlier one
   };
   for (const Case &c : cases) {
      EXPECT_EQ(DGASearch_ChooseDGA2Mode(modes.data(), (int)modes.size(), c.w, c.h, c.depth, c.bpp),
                c.want)
         << c.w << "x" << c.h << " at " << c.bpp;
   }
}

} // namespace
