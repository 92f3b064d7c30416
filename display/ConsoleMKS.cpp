/*
 * ConsoleMKS.cpp --
 *
 *    Stand-ins for the parts of the display subsystem not built yet:
 *    virtual terminals, the X keymap, the SVGA adapter and the guest
 *    tools' pointer, clipboard and host-time services, each answering as
 *    a front end without those features would.
 */
#include "core/MksServices.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "core/boundary/Backdoor.h"
#include "core/Device.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

uint32_t guiOptions;
int32_t timeLagMs;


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


/* Shared blocks of the display adapters: "VGA" 1336 bytes, "SVGA" 3408. */
bool
ConsoleSharedBlock(const char *name, uint32_t size)
{
   if (SharedArea_Alloc(name, size) == nullptr) {
      Msg_Append("msg.mks.noShared", "Cannot allocate the shared block %s.\n", name);
      return false;
   }
   return true;
}


/* Monitor calls of the display: nothing to draw on a console. */
uint32_t
ConsoleNoopCall(void *, uint32_t *)
{
   return 0;
}


/* Backdoor commands as a front end without pointer, clipboard or screen answers them. */
uint32_t
ConsoleBackdoorZero(void *, uint32_t *)
{
   return 0;
}


uint32_t
ConsoleBackdoorGetOptions(void *, uint32_t *)
{
   return guiOptions;
}


uint32_t
ConsoleBackdoorSetOptions(void *, uint32_t *frame)
{
   guiOptions = frame[BD_EBX];
   return 0;
}


uint32_t
ConsoleBackdoorScreenSize(void *, uint32_t *)
{
   int width = 0;
   int height = 0;

   MKS_GetHostScreenSize(&width, &height);
   return (uint32_t)width << 16 | ((uint32_t)height & 0xffff);
}


uint32_t
ConsoleBackdoorHostTime(void *, uint32_t *frame)
{
   struct timeval tv;
   struct tm local;

   gettimeofday(&tv, nullptr);
   time_t now = tv.tv_sec;
   localtime_r(&now, &local);
   frame[BD_EBX] = (uint32_t)tv.tv_usec;
   frame[BD_ECX] = (uint32_t)(timeLagMs * 1000);
   frame[BD_EDX] = (uint32_t)(int32_t)(local.tm_gmtoff / 60);
   return (uint32_t)tv.tv_sec;
}


/* No NVRAM variable "PCISVGA" can be read here. */
uint32_t
ConsoleBackdoorSvgaGetEnabled(void *, uint32_t *)
{
   return 0xffffffffu;
}


uint32_t
ConsoleBackdoorInterruptCursor(void *, uint32_t *)
{
   if (Config_GetBool(FALSE, "os2.useInterruptCursor")) {
      Log("Using interrupt time cursor\n");
      return 1;
   }
   Log("Using task time cursor\n");
   return 0;
}

} // namespace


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
SVGA_Init(void)
{
   return true;
}


void
SVGA_Exit(void)
{
}


bool
XKeymap_PowerOn(VM *vm)
{
   return ConsoleAddDevice(vm, "XKeymap");
}


void
MKSTools_PowerOn(void)
{
   timeLagMs = Config_GetPrefLong(100, "pref.timeLagInMilliseconds");
   for (int cmd : {BDOOR_CMD_GETPTRLOCATION, BDOOR_CMD_SETPTRLOCATION, BDOOR_CMD_GETSELLENGTH,
                   BDOOR_CMD_GETNEXTPIECE, BDOOR_CMD_SETSELLENGTH, BDOOR_CMD_SETNEXTPIECE}) {
      Backdoor_RegisterCommand(cmd, ConsoleBackdoorZero, nullptr);
   }
   Backdoor_RegisterCommand(BDOOR_CMD_GETGUIOPTIONS, ConsoleBackdoorGetOptions, nullptr);
   Backdoor_RegisterCommand(BDOOR_CMD_SETGUIOPTIONS, ConsoleBackdoorSetOptions, nullptr);
   Backdoor_RegisterCommand(BDOOR_CMD_GETSCREENSIZE, ConsoleBackdoorScreenSize, nullptr);
   Backdoor_RegisterCommand(BDOOR_CMD_GETTIME, ConsoleBackdoorHostTime, nullptr);
}


bool
SVGA_PowerOn(VM *vm)
{
   if (!ConsoleAddDevice(vm, "SVGA") || !ConsoleSharedBlock("SVGA", 3408)) {
      return false;
   }
   for (int call : {MONCALL_SVGA_MODE_CHANGE, MONCALL_SVGA_SYNC, MONCALL_SVGA_UPDATE,
                    MONCALL_SVGA_FIFO, MONCALL_SVGA_GUEST_OS, MONCALL_VBE_CALL,
                    MONCALL_VBE_VGA_ON_RPC}) {
      MonitorLoop_RegisterHandler(vm, call, ConsoleNoopCall, nullptr);
   }
   Backdoor_RegisterCommand(BDOOR_CMD_GETSVGANVRAM, ConsoleBackdoorSvgaGetEnabled, nullptr);
   Backdoor_RegisterCommand(BDOOR_CMD_SETSVGANVRAM, ConsoleBackdoorZero, nullptr);
   Backdoor_RegisterCommand(BDOOR_CMD_OS2CURSOR, ConsoleBackdoorInterruptCursor, nullptr);
   return true;
}
