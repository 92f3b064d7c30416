/*
 * PowerOnPending.cpp --
 *
 *    Stand-ins for components that are not built yet (see the header).
 */
#include "core/PowerOnPending.h"

#include <sys/utsname.h>

#include <cstdio>

#include "core/Main.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

bool
Pending_IoplInit(void)
{
   return true;
}


bool
Pending_AIOInit(void)
{
   return true;
}


bool
Pending_HostInit(void)
{
   return true;
}


bool
Pending_CPUIDInit(void)
{
   return true;
}


bool
Pending_IoplPowerOn(VM *)
{
   return true;
}


bool
Pending_HostPowerOn(VM *)
{
   return true;
}


bool
Pending_RTCPowerOn(VM *)
{
   return true;
}


bool
Pending_AIOPowerOn(VM *)
{
   return true;
}


bool
Pending_LoaderPowerOn(VM *)
{
   return true;
}


bool
Pending_CheckpointPowerOn(VM *)
{
   return true;
}


bool
Pending_CPUIDPowerOn(VM *)
{
   return true;
}


bool
Pending_FloppyPowerOn(VM *)
{
   return true;
}


bool
Pending_DiskInit(VM *)
{
   return true;
}


bool
Pending_NvramPowerOn(VM *)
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
Pending_VLANCEPowerOn(VM *)
{
   return true;
}


bool
Pending_KyxnetPowerOn(VM *)
{
   return true;
}


bool
Pending_PCIVidePowerOn(VM *)
{
   return true;
}


bool
Pending_BusLogicPowerOn(VM *)
{
   return true;
}


bool
Pending_VMMLatePowerOn(VM *)
{
   return true;
}


bool
Pending_PassthroughPowerOn(VM *)
{
   return true;
}


bool
Pending_CheckpointResumeVM(VM *)
{
   return true;
}


bool
Pending_MonitorPowerOn(VM *)
{
   Msg_Append("msg.main.noMonitor",
              "This build of Ostrel cannot run a guest yet: the virtual machine "
              "monitor is not part of it.\n");
   return false;
}


void
Pending_MonitorLoopRun(VM *vm)
{
   Msg_Post(MSG_ERROR, "msg.main.noMonitor",
            "This build of Ostrel cannot run a guest yet: the virtual machine "
            "monitor is not part of it.\n");
   vm->runState = VM_STATE_POWEROFF_REQUESTED;
}


int
Pending_CheckpointIsSaving(VM *)
{
   return 0;
}


void
Pending_HostCloseDriver(VM *)
{
}


void
Pending_HostPrepareCoreDump(VM *)
{
}


bool
Pending_HostCheckTempFull(VM *, bool *full)
{
   *full = false;
   return true;
}


/*
 * The i-th number (0 to 4) of the host kernel's release, 0 where the
 * release has fewer numbers.
 */
int
Pending_HostOSVersion(int i)
{
   struct utsname u;
   int v[5] = {0, 0, 0, 0, 0};

   if (i < 0 || i > 4 || uname(&u) != 0) {
      return 0;
   }
   sscanf(u.release, "%d.%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4]);
   return v[i];
}


const char *
Pending_FloppyDefaultFileName(int n)
{
   static const char *const names[] = {"/dev/fd0", "/dev/fd1", "/dev/fd2", "/dev/fd3"};

   return n >= 0 && n < 4 ? names[n] : names[0];
}