// The SVGA adapter powered on the device tests' fake machine with the
// chipset, and a back end that records the rectangles it is asked to show.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "devices/platform/Chipset.h"
#include "core/host/HostMem.h"
#include "core/MksServices.h"
#include "display/svga/SVGAInt.h"

inline std::vector<std::string> svgaPuts;

inline std::string
SvgaRect(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
   return std::to_string(x0) + "," + std::to_string(y0) + "," + std::to_string(x1) + "," +
          std::to_string(y1);
}

inline SVGABackend
SvgaRecorder()
{
   SVGABackend be = {};
   be.putRect = [](SVGAShared *, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
      svgaPuts.push_back(SvgaRect(x0, y0, x1, y1));
      return true;
   };
   return be;
}

class SVGATestBase : public DeviceTest {
protected:
   void
   SetUp() override
   {
      /* The frame buffer is a region in the machine's window: the window
       * must be there before the fake machine maps its shared area. */
      ASSERT_TRUE(HostWindow_Reserve());
      DeviceTest::SetUp();
      svgaPuts.clear();
      static const SVGABackend recorder = SvgaRecorder();
      SVGA_SetBackend(&recorder);
      ASSERT_TRUE(Chipset_PowerOn(vm));
      bool on = SVGA_PowerOn(vm);
      for (const PostedMsg &m : posts) {
         ADD_FAILURE() << m.key << ": " << m.text;
      }
      ASSERT_TRUE(on);
      b = SVGA_GetShared();
      ASSERT_NE(b, nullptr);
      b->monitorReady = 1;
      fifo = reinterpret_cast<uint32_t *>((uintptr_t)b->fifo);
      fb = SVGA_GetFrameBuffer(b);
      TakeActions();
   }
   void
   TearDown() override
   {
      DeviceTest::TearDown();
      SVGA_SetBackend(nullptr);
   }
   /* A ring over the whole FIFO after the control words, empty. */
   void
   Ring(uint32_t min = 16, uint32_t max = SVGA_FIFO_SIZE)
   {
      fifo[SVGA_FIFO_MIN] = min;
      fifo[SVGA_FIFO_MAX] = max;
      fifo[SVGA_FIFO_NEXT_CMD] = min;
      fifo[SVGA_FIFO_STOP] = min;
   }
   /* Appends words at the write position (wrapping) and advances it. */
   void
   Push(std::vector<uint32_t> words)
   {
      uint32_t next = fifo[SVGA_FIFO_NEXT_CMD];
      for (uint32_t w : words) {
         fifo[next / 4] = w;
         next += 4;
         if (next == fifo[SVGA_FIFO_MAX]) {
            next = fifo[SVGA_FIFO_MIN];
         }
      }
      fifo[SVGA_FIFO_NEXT_CMD] = next;
   }
   uint32_t
   Stop()
   {
      return fifo[SVGA_FIFO_STOP];
   }
   /* A 32-bit screen of w x h with bpl bytes a line. */
   void
   Mode(uint32_t w, uint32_t h)
   {
      b->reg[SVGA_REG_WIDTH] = w;
      b->reg[SVGA_REG_HEIGHT] = h;
      SVGARecomputeLayout(b);
      b->reg[SVGA_REG_ENABLE] = 1;
   }
   uint32_t
   Pixel(int x, int y)
   {
      return SVGA_ReadPixel(b, x, y);
   }

   SVGAShared *b = nullptr;
   uint32_t *fifo = nullptr;
   uint8_t *fb = nullptr;
};
