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


void
Pending_MonitorLoopRun(VM *vm)
{
   Msg_Post(MSG_ERROR, "msg.main.noMonitor",
            "This build of Ostrel cannot run a guest yet: the virtual machine "
            "monitor is not part of it.\n");
   vm->runState = VM_STATE_POWEROFF_REQUESTED;
}
