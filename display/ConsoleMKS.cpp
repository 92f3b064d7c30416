/*
 * ConsoleMKS.cpp --
 *
 *    Stand-ins for the parts of the display subsystem not built yet:
 *    virtual terminals, the X keymap and the guest tools' pointer,
 *    clipboard and host-time services, each answering as a front end
 *    without those features would.
 */
#include "core/MksServices.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "core/boundary/Backdoor.h"
#include "core/Device.h"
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

