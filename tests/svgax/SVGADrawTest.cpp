// The SVGA adapter's drawing objects through the calls the command FIFO makes: bitmaps
// expanded with foreground and background at every depth, pixmaps tiled from a source
// position, redefinition, row-by-row definition with the back end told once, refusals of
// what is too large or of the wrong type, and the checkpoint round trip of the table.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "DeviceHarness.h"
#include "display/svga/SVGAEmulate.h"

namespace {

// A guest screen of 128 x 128 pixels in memory below 4 GB, as the block names it.
class SVGADrawTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    mem = static_cast<uint8_t*>(mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    memset(&b, 0, sizeof b);
    b.guestFB = (uint32_t)(uintptr_t)mem;
    b.reg[SVGA_REG_FB_MAX_SIZE] = kBytes;
    Depth(8);
    for (uint32_t id = 0; id < SVGA_MAX_OBJECTS; id++) SVGAEmulate_FreeObject(id);
  }
  void TearDown() override {
    for (uint32_t id = 0; id < SVGA_MAX_OBJECTS; id++) SVGAEmulate_FreeObject(id);
    munmap(mem, kBytes);
    DeviceTest::TearDown();
  }
  void Depth(uint32_t bpp) {
    b.reg[SVGA_REG_BITS_PER_PIXEL] = bpp;
    b.reg[SVGA_REG_BYTES_PER_LINE] = 128 * bpp / 8;
    b.reg[SVGA_REG_WIDTH] = b.reg[SVGA_REG_HEIGHT] = 128;
    memset(mem, 0, kBytes);
  }
  uint32_t Pixel(int x, int y) {
    uint32_t bpp = b.reg[SVGA_REG_BITS_PER_PIXEL];
    return SVGARender_LoadPixel(mem + y * b.reg[SVGA_REG_BYTES_PER_LINE] + x * bpp / 8, bpp);
  }
  static constexpr uint32_t kBytes = 128 * 128 * 4;
  uint8_t* mem = nullptr;
  SVGAShared b;
};

TEST_F(SVGADrawTest, BitmapsExpandMostSignificantBitFirstAtEveryDepth) {
  const uint32_t fg = 0x89ABCDEF, bg = 0x01234567;
  // 10 x 1: bytes 0xA5, 0xC0 of the row word; 3 x 2: bits 7, 6, 5 of each row's first byte.
  const uint32_t tenByOne[] = {0x0000C0A5};
  const uint32_t threeByTwo[] = {0x000000A0, 0x00000060};
  for (uint32_t bpp : {8u, 16u, 24u, 32u}) {
    Depth(bpp);
    uint32_t mask = bpp == 32 ? ~0u : (1u << bpp) - 1;
    SVGAEmulate_DefineBitmap(&b, 3, 10, 1, tenByOne);
    ASSERT_TRUE(SVGAEmulate_RectBitmapFill(&b, false, 3, fg & mask, bg & mask, 0, 0, 10, 1));
    const char* want = "fbfbbfbfff";
    for (int i = 0; i < 10; i++)
      EXPECT_EQ(Pixel(i, 0), (want[i] == 'f' ? fg : bg) & mask) << bpp << " bpp pixel " << i;
    EXPECT_EQ(Pixel(10, 0), 0u) << "the pixel after the rectangle";

    SVGAEmulate_DefineBitmap(&b, 4, 3, 2, threeByTwo);
    ASSERT_TRUE(SVGAEmulate_RectBitmapCopy(&b, false, 4, fg & mask, bg & mask, 0, 0, 20, 10, 3, 2));
    const char* rows[] = {"fbf", "bff"};
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++)
        EXPECT_EQ(Pixel(20 + x, 10 + y), (rows[y][x] == 'f' ? fg : bg) & mask) << bpp << " bpp " << x << "," << y;
  }
}

TEST_F(SVGADrawTest, PixmapFillsAnchorAtTheOriginAndCopiesAtTheSource) {
  std::vector<uint32_t> pattern(8 * 8 / 4);
  auto* px = reinterpret_cast<uint8_t*>(pattern.data());
  for (int i = 0; i < 64; i++) px[i] = (uint8_t)(i + 1);   // pixel (x, y) = y * 8 + x + 1
  SVGAEmulate_DefinePixmap(&b, 9, 8, 8, 8, pattern.data());
  ASSERT_TRUE(SVGAEmulate_RectPixmapFill(&b, false, 9, 3, 5, 100, 100));
  for (int y = 5; y < 105; y++)
    for (int x = 3; x < 103; x++) ASSERT_EQ(Pixel(x, y), (uint32_t)((y % 8) * 8 + x % 8 + 1)) << x << "," << y;
  EXPECT_EQ(Pixel(3, 5), (uint32_t)(5 * 8 + 3 + 1)) << "starts with pattern pixel (3, 5)";
  // A copy with a raster operation starts the pattern at its source position.
  ASSERT_TRUE(SVGAEmulate_RectFill(&b, false, 0xF0, 0, 0, 4, 2));
  ASSERT_TRUE(SVGAEmulate_RectRopPixmapCopy(&b, false, 9, 6, 7, SVGA_ROP_XOR, 0, 0, 4, 2));
  EXPECT_EQ(Pixel(0, 0), (uint32_t)((7 * 8 + 6 + 1) ^ 0xF0));
  EXPECT_EQ(Pixel(2, 0), (uint32_t)((7 * 8 + 0 + 1) ^ 0xF0));
  EXPECT_EQ(Pixel(0, 1), (uint32_t)((0 * 8 + 6 + 1) ^ 0xF0));
  EXPECT_EQ(Pixel(4, 0), 0u);
}

TEST_F(SVGADrawTest, RedefinitionWrongTypesAndOversizedObjects) {
  std::vector<uint32_t> words(64 * 64, 0xFFFFFFFF);
  SVGAEmulate_DefineBitmap(&b, 7, 64, 64, words.data());
  ASSERT_EQ(SVGAEmulate_GetObject(7).type, SVGA_OBJECT_BITMAP);
  SVGAEmulate_DefinePixmap(&b, 7, 32, 32, 8, words.data());
  SVGAObject o = SVGAEmulate_GetObject(7);
  ASSERT_EQ(o.type, SVGA_OBJECT_PIXMAP);
  EXPECT_EQ(o.record->width, 32u);
  // A bitmap command on the pixmap draws nothing, and the reverse.
  EXPECT_FALSE(SVGAEmulate_RectBitmapFill(&b, false, 7, 1, 2, 0, 0, 8, 8));
  SVGAEmulate_DefineBitmap(&b, 8, 8, 8, words.data());
  EXPECT_FALSE(SVGAEmulate_RectPixmapFill(&b, false, 8, 0, 0, 8, 8));
  EXPECT_EQ(Pixel(0, 0), 0u);
  // Redefining at the same size keeps the record.
  SVGAPixmap* before = SVGAEmulate_GetObject(8).record;
  SVGAEmulate_DefineBitmap(&b, 8, 8, 8, words.data());
  EXPECT_EQ(SVGAEmulate_GetObject(8).record, before);

  // Sizes whose data or 32-bit expansion would pass the limit, or overflow 32 bits, are refused.
  struct Big {
    bool bitmap;
    uint32_t w, h, depth;
  };
  const Big big[] = {{true, 0xFFFFFFFF, 0xFFFFFFFF, 1}, {true, 4096, 4096, 1}, {false, 0x10000, 0x10000, 32},
                     {false, 3000, 3000, 32}};
  for (const Big& c : big) {
    if (c.bitmap)
      SVGAEmulate_DefineBitmap(&b, 11, c.w, c.h, words.data());
    else
      SVGAEmulate_DefinePixmap(&b, 11, c.w, c.h, c.depth, words.data());
    EXPECT_EQ(SVGAEmulate_GetObject(11).type, SVGA_OBJECT_FREE) << c.w << " x " << c.h;
  }
  // An object without pixels exists, and drawing with it draws nothing.
  SVGAEmulate_DefinePixmap(&b, 12, 0, 5, 8, words.data());
  EXPECT_EQ(SVGAEmulate_GetObject(12).type, SVGA_OBJECT_PIXMAP);
  EXPECT_FALSE(SVGAEmulate_RectPixmapFill(&b, false, 12, 0, 0, 8, 8));
  EXPECT_EQ(Pixel(0, 0), 0u);
  // Ids past the table are refused quietly by every call.
  SVGAEmulate_DefineBitmap(&b, 500, 8, 8, words.data());
  EXPECT_EQ(SVGAEmulate_GetObject(500).type, SVGA_OBJECT_FREE);
  SVGAEmulate_FreeObject(500);
}

struct SlotCall {
  uint32_t id, w, h, depth;
  std::vector<uint32_t> data;
};
std::vector<SlotCall> slotCalls;
bool BitmapSlot(SVGAShared*, uint32_t id, uint32_t w, uint32_t h, const uint32_t* data) {
  slotCalls.push_back({id, w, h, 1, std::vector<uint32_t>(data, data + h * ((w + 31) / 32))});
  return true;
}
bool PixmapSlot(SVGAShared*, uint32_t id, uint32_t w, uint32_t h, uint32_t depth, const uint32_t* data) {
  slotCalls.push_back({id, w, h, depth, std::vector<uint32_t>(data, data + h * ((w * depth + 31) / 32))});
  return true;
}

TEST_F(SVGADrawTest, RowByRowDefinitionTellsTheBackEndOnceAtTheLastRow) {
  slotCalls.clear();
  const uint32_t rows[3] = {0x11, 0x22, 0x33};
  // The last row first: the back end hears of the object then, with what has arrived.
  SVGAEmulate_DefineBitmapScanline(&b, 5, 8, 3, 2, &rows[2], BitmapSlot);
  ASSERT_EQ(slotCalls.size(), 1u);
  SVGAEmulate_DefineBitmapScanline(&b, 5, 8, 3, 0, &rows[0], BitmapSlot);
  SVGAEmulate_DefineBitmapScanline(&b, 5, 8, 3, 7, &rows[1], BitmapSlot);   // outside: ignored
  SVGAEmulate_DefineBitmapScanline(&b, 5, 8, 3, 1, &rows[1], BitmapSlot);
  EXPECT_EQ(slotCalls.size(), 1u);
  SVGAEmulate_DefineBitmapScanline(&b, 5, 8, 3, 2, &rows[2], BitmapSlot);
  ASSERT_EQ(slotCalls.size(), 2u);
  EXPECT_EQ(slotCalls[1].data, std::vector<uint32_t>(rows, rows + 3));
  const uint32_t prow[2] = {0x04030201, 0x00000005};   // five 8-bit pixels per row
  SVGAEmulate_DefinePixmapScanline(&b, 6, 5, 1, 8, 0, prow, PixmapSlot);
  ASSERT_EQ(slotCalls.size(), 3u);
  EXPECT_EQ(slotCalls[2].depth, 8u);
  EXPECT_EQ(slotCalls[2].data, std::vector<uint32_t>(prow, prow + 2));
}

bool ObjectsGroup(CheckpointState* cs, void*) { return SVGAEmulate_Checkpoint(cs); }

TEST_F(SVGADrawTest, TheTableSurvivesACheckpointAndIsReplayedInIdOrder) {
  std::vector<uint32_t> a(4 * 3), p(16 * 2);
  for (size_t i = 0; i < a.size(); i++) a[i] = (uint32_t)(i * 0x01010101u + 7);
  for (size_t i = 0; i < p.size(); i++) p[i] = (uint32_t)(i * 0x9E3779B9u);
  SVGAEmulate_DefineBitmap(&b, 499, 100, 3, a.data());   // 4 words a row
  SVGAEmulate_DefinePixmap(&b, 2, 8, 2, 32, p.data());   // 8 words a row
  SVGAEmulate_DefinePixmap(&b, 40, 4, 4, 16, p.data());
  ASSERT_TRUE(SaveGroup("SVGA", ObjectsGroup, nullptr));
  for (uint32_t id = 0; id < SVGA_MAX_OBJECTS; id++) SVGAEmulate_FreeObject(id);
  SVGAEmulate_DefineBitmap(&b, 3, 8, 1, a.data());   // not in the checkpoint: gone after the restore
  ASSERT_TRUE(RestoreGroup("SVGA", ObjectsGroup, nullptr));
  EXPECT_EQ(SVGAEmulate_GetObject(3).type, SVGA_OBJECT_FREE);
  slotCalls.clear();
  SVGAEmulate_ForEachObject(&b, BitmapSlot, PixmapSlot);
  ASSERT_EQ(slotCalls.size(), 3u);
  EXPECT_EQ(slotCalls[0].id, 2u);
  EXPECT_EQ(slotCalls[0].depth, 32u);
  EXPECT_EQ(slotCalls[0].data, std::vector<uint32_t>(p.begin(), p.begin() + 16));
  EXPECT_EQ(slotCalls[1].id, 40u);
  EXPECT_EQ(slotCalls[1].data, std::vector<uint32_t>(p.begin(), p.begin() + 8));
  EXPECT_EQ(slotCalls[2].id, 499u);
  EXPECT_EQ(slotCalls[2].w, 100u);
  EXPECT_EQ(slotCalls[2].data, a);
}

}  // namespace
