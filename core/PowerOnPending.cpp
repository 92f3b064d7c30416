/*
 * PowerOnPending.cpp --
 *
 *    Stand-ins for components that are not built yet (see the header).
 */
#include "core/PowerOnPending.h"

#include <cstdio>

#include "core/Main.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

bool
Pending_FloppyPowerOn(VM *)
{
   return true;
}


bool
Pending_ParallelPowerOn(VM *)
{
   return true;
}


bool
Pending_SoundPowerOn(VM *)
{
   return true;
}


bool
Pending_BusLogicPowerOn(VM *)
{
   return true;
}


void
Pending_MonitorLoopRun(VM *vm)
{
   Msg_Post(MSG_ERROR, "msg.main.noMonitor",
            "This build of Ostrel cannot run a guest yet: the virtual machine "
            "monitor is not part of it.\n");
   vm->runState = VM_STATE_POWEROFF_REQUESTED;
}


const char *
Pending_FloppyDefaultFileName(int n)
{
   static const char *const names[] = {"/dev/fd0", "/dev/fd1", "/dev/fd2", "/dev/fd3"};

   return n >= 0 && n < 4 ? names[n] : names[0];
}