// The program with a screen hook for the SVGA adapter's end-to-end test:
// SIGUSR1 (counted in the handler, served from the monitor loop) writes the
// guest's SVGA screen as it stands in the frame buffer to the binary PPM
// file that the environment variable OSTREL_SVGA_SHOT names, through the
// device's own pixel interface, and logs "svga-e2e shot WxH".  Everything
// else is the program as shipped, monitor linked in.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/Main.h"
#include "core/ModuleTable.h"
#include "core/images/MonitorLinked.h"
#include "core/Sig.h"
#include "display/svga/SVGABackend.h"
#include "lib/msg/Log.h"
#include "machine/Machine.h"

namespace {

enum { kMaxEntries = 96 };
ModulePowerOnEntry entries[kMaxEntries];
ModulePowerOnTable table;

/* Position and width of a colour mask. */
void
MaskShape(uint32_t mask, int *shift, int *bits)
{
   *shift = 0;
   *bits = 0;
   while (mask != 0 && !(mask & 1)) {
      mask >>= 1;
      ++*shift;
   }
   while (mask & 1) {
      mask >>= 1;
      ++*bits;
   }
}


uint8_t
Component(uint32_t pixel, uint32_t mask)
{
   int shift, bits;
   MaskShape(mask, &shift, &bits);
   if (bits == 0) {
      return 0;
   }
   uint32_t v = (pixel & mask) >> shift;
   return (uint8_t)(bits >= 8 ? v >> (bits - 8) : v << (8 - bits));
}


void
Shot(int sig, void *)
{
   const char *path = getenv("OSTREL_SVGA_SHOT");
   SVGAShared *b = SVGA_GetShared();
   if (path != nullptr && b != nullptr) {
      int w = (int)b->reg[SVGA_REG_WIDTH], h = (int)b->reg[SVGA_REG_HEIGHT];
      std::vector<uint8_t> rgb((size_t)w * h * 3);
      for (int y = 0; y < h; y++) {
         for (int x = 0; x < w; x++) {
            uint32_t p = SVGA_ReadPixel(b, x, y);
            uint8_t *o = &rgb[((size_t)y * w + x) * 3];
            o[0] = Component(p, b->reg[SVGA_REG_MASK_RED]);
            o[1] = Component(p, b->reg[SVGA_REG_MASK_GREEN]);
            o[2] = Component(p, b->reg[SVGA_REG_MASK_BLUE]);
         }
      }
      FILE *f = fopen(path, "wb");
      if (f != nullptr) {
         fprintf(f, "P6\n%d %d\n255\n", w, h);
         fwrite(rgb.data(), 1, rgb.size(), f);
         fclose(f);
         Log("svga-e2e shot %dx%d enable %u\n", w, h, b->reg[SVGA_REG_ENABLE]);
      }
   }
   Sig_CallbackDone(sig);
}


bool
ShotPowerOn(VM *)
{
   Sig_Callback(SIGUSR1, SIG_MODE_DEFERRED, Shot, nullptr);
   return true;
}

} // namespace


int
main(int argc, char **argv)
{
   const ModulePowerOnTable &own = Machine_PowerOnTable;
   size_t n = 0;
   for (size_t i = 0; i < own.count && n + 1 < kMaxEntries; i++) {
      entries[n++] = own.entries[i];
   }
   entries[n++] = ModulePowerOnEntry{ShotPowerOn};
   table = ModulePowerOnTable{entries, n};
   MonitorLinked_Install();
   Machine_Install();
   MainSetPowerOnTable(&table);
   return Main_Run(argc, argv);
}
