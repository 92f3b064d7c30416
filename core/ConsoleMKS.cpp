/*
 * ConsoleMKS.cpp --
 *
 *    A stand-in for the display and input front end for runs without an
 *    X display: every module-table entry exists and succeeds, each
 *    power-on entry adds its device record, and the direct calls answer
 *    as a front end without a screen would.  The display subsystem
 *    replaces this file.
 */
#include "core/MksServices.h"

#include <cstdlib>
#include <cstring>

#include "core/Device.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

struct ConsoleMKSState {
   char displayName[513];
   bool displayLocal;
   int releaseCount;
   uint32_t leds;
};

ConsoleMKSState mks;


bool
ConsoleAddDevice(VM *vm, const char *name)
{
   Device *dev = static_cast<Device *>(calloc(1, sizeof *dev));

   if (dev == nullptr) {
      Msg_Append("msg.mks.noMem", "Not enough memory for the %s device.\n", name);
      return false;
   }
   dev->name = name;
   dev->powerOff = Device_Free;
   Device_Add(vm, dev);
   return true;
}

} // namespace


bool
XInfo_InitDisplay(void)
{
   const char *display = getenv("DISPLAY");

   mks.displayName[0] = 0;
   if (display != nullptr) {
      strncpy(mks.displayName, display, sizeof mks.displayName - 1);
   }
   mks.displayLocal = mks.displayName[0] == ':';
   return true;
}


bool
VT_Init(void)
{
   return true;
}


void
VT_Exit(void)
{
}


bool
XInfo_Init(void)
{
   return true;
}


void
XInfo_Exit(void)
{
}


bool
MKS_Init(void)
{
   mks.releaseCount = 0;
   mks.leds = 0;
   return true;
}


void
MKS_Exit(void)
{
}


bool
VGA_Init(void)
{
   return true;
}


void
VGA_Exit(void)
{
}


bool
SVGA_Init(void)
{
   return true;
}


void
SVGA_Exit(void)
{
}


bool
XInfo_PowerOn(VM *vm)
{
   return ConsoleAddDevice(vm, "XInfo");
}


bool
XKeymap_PowerOn(VM *vm)
{
   return ConsoleAddDevice(vm, "XKeymap");
}


bool
MKS_PowerOn(VM *vm)
{
   return ConsoleAddDevice(vm, "MKS");
}


bool
VGA_PowerOn(VM *vm)
{
   return ConsoleAddDevice(vm, "VGA");
}


bool
SVGA_PowerOn(VM *vm)
{
   return ConsoleAddDevice(vm, "SVGA");
}


void
MKS_Release(bool release, bool)
{
   if (release) {
      mks.releaseCount++;
   } else if (mks.releaseCount > 0) {
      mks.releaseCount--;
   }
}


void
MKS_GetHostScreenSize(int *width, int *height)
{
   *width = 0;
   *height = 0;
}


void
MKS_SetLeds(uint32_t bits)
{
   if (bits != mks.leds) {
      mks.leds = bits;
      Log("MKS keyboard LEDs 0x%x\n", bits);
   }
}


bool
MKS_IsLastKeyDown(void)
{
   return false;
}


void
MKS_Beep(bool, uint32_t, uint32_t)
{
}
