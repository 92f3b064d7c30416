/*
 * ConsoleMKS.cpp --
 *
 *    Stand-ins for the parts of the display subsystem not built yet:
 *    virtual terminals and the SVGA adapter, each answering as a front
 *    end without those features would.
 */
#include "core/MksServices.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "core/Backdoor.h"
#include "core/Device.h"
#include "core/MonitorLoop.h"
#include "core/SharedArea.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {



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


/* A backdoor command of the SVGA adapter that has nothing to do here. */
uint32_t
ConsoleBackdoorZero(void *, uint32_t *)
{
   return 0;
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
