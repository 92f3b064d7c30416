/*
 * Machine.cpp --
 *
 *    The machine's wiring: the init table and the power-on table, the
 *    devices' hooks into the core's poll loop and checkpoint, handed to
 *    the core by Machine_Install.  This unit is the one place that knows
 *    both the core and every device; it is linked only into the program
 *    (and the tests that run the whole machine).  Adding a device is one
 *    unit under devices/, a row here and a line in its folder's list.
 *
 *    The order is binding: the monitor-call table exists before anyone
 *    registers a call, the shared area before anyone asks for a named
 *    block, the host device before the monitor start-up, the virtual
 *    devices after the monitor start-up and the I/O space, the late
 *    monitor set-up after every device, the "devices" checkpoint group
 *    before a suspend file is resumed, and devices are connected last.
 */
#include "machine/Machine.h"

#include "core/Main.h"
#include "display/GuiWindow.h"
#include "display/VT.h"
#include "display/XInfo.h"
#include "core/ModuleTable.h"

#include "core/host/AIO.h"
#include "core/checkpoint/Checkpoint.h"
#include "core/suspend/CheckpointSave.h"
#include "core/Device.h"
#include "core/Dlg.h"
#include "core/boundary/GuestMsg.h"
#include "core/GuestOS.h"
#include "core/boundary/GuestRpc.h"
#include "core/boundary/IOSpace.h"
#include "core/images/Loader.h"
#include "core/GuiServices.h"
#include "core/host/HostCPU.h"
#include "core/host/HostLinux.h"
#include "core/host/HostRTC.h"
#include "core/log/Log.h"
#include "machine/MainDefaults.h"
#include "core/MksServices.h"
#include "core/images/MonitorStart.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/MonitorLoop.h"
#include "core/images/Nvram.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "core/Sig.h"
#include "core/State.h"
#include "core/host/VMProbe.h"
#include "devices/disk/DiskCheckpoint.h"
#include "devices/disk/DiskInit.h"
#include "devices/disk/DiskRequest.h"
#include "devices/disk/PCIVide.h"
#include "devices/scsi/BusLogic.h"
#include "devices/floppy/Floppy.h"
#include "devices/input/Keyboard.h"
#include "devices/net/Kyxnet.h"
#include "devices/net/Vlance.h"
#include "devices/platform/A20.h"
#include "devices/platform/CMOS.h"
#include "devices/platform/Chipset.h"
#include "devices/platform/DMA.h"
#include "devices/platform/FlashRam.h"
#include "devices/platform/PIC.h"
#include "devices/platform/SIO.h"
#include "devices/parallel/Parallel.h"
#include "devices/platform/Timer.h"
#include "devices/sound/Sound.h"
#include "devices/serial/Serial.h"
#include "lib/msg/Msg.h"

namespace {

bool
ModuleLogInit(void)
{
   return Log_Init() != FALSE;
}


bool
ModuleLogPowerOn(VM *vm)
{
   return Log_PowerOn(vm) != FALSE;
}


bool
ModuleLogPowerOnShared(VM *vm)
{
   return Log_PowerOnShared(vm) != FALSE;
}


const ModuleInitEntry initEntries[] = {
   /*  0 */ {SharedArea_Init, nullptr},
   /*  1 */ {ModuleLogInit, nullptr},
   /*  2 */ {Sig_Init, Sig_Exit},
   /*  3 */ {State_Init, nullptr},
   /*  4 */ {Iopl_Init, nullptr},
   /*  5 */ {AIO_Init, nullptr},
   /*  6 */ {Host_Init, nullptr},
   /*  7 */ {MainDefaultsInit, nullptr},
   /*  8 */ {Checkpoint_Init, Checkpoint_Exit},
   /*  9 */ {Dlg_Init, nullptr},
   /* 10 */ {GX_Init, GX_Exit},
   /* 11 */ {CPUID_Init, nullptr},
   /* 12 */ {XInfo_InitDisplay, nullptr},
   /* 13 */ {VT_Init, VT_Exit},
   /* 14 */ {XInfo_Init, XInfo_Exit},
   /* 15 */ {MKS_Init, MKS_Exit},
   /* 16 */ {VGA_Init, VGA_Exit},
   /* 17 */ {SVGA_Init, SVGA_Exit},
   /* 18 */ {Led_Init, nullptr},
};
static_assert(sizeof initEntries / sizeof initEntries[0] == 19, "init table has 19 entries");

const ModulePowerOnEntry powerOnEntries[] = {
   /*  0 */ {Iopl_PowerOn},
   /*  1 */ {MonitorLoop_PowerOn},
   /*  2 */ {Poll_PowerOn},
   /*  3 */ {ModuleLogPowerOn},
   /*  4 */ {GuestOS_PowerOn},
   /*  5 */ {Host_PowerOn},
   /*  6 */ {RTC_PowerOn},
   /*  7 */ {SharedArea_PowerOn},
   /*  8 */ {MonitorAction_PowerOn},
   /*  9 */ {ModuleLogPowerOnShared},
   /* 10 */ {Poll_PowerOnShared},
   /* 11 */ {PhysMem_PowerOn},
   /* 12 */ {Device_PowerOnUpdate},
   /* 13 */ {Stats_PowerOn},
   /* 14 */ {AIO_PowerOn},
   /* 15 */ {IOSpace_PowerOn},
   /* 16 */ {Loader_PowerOn},
   /* 17 */ {Checkpoint_PowerOn},
   /* 18 */ {GX_AttachVM},
   /* 19 */ {GuestOS_SetControlFlags},
   /* 20 */ {Monitor_PowerOn},
   /* 21 */ {CPUID_PowerOn},
   /* 22 */ {Floppy_PowerOn},
   /* 23 */ {GuestMsg_PowerOn},
   /* 24 */ {GuestRpc_PowerOn},
   /* 25 */ {DiskInit},
   /* 26 */ {XInfo_PowerOn},
   /* 27 */ {XKeymap_PowerOn},
   /* 28 */ {MKS_PowerOn},
   /* 29 */ {Nvram_PowerOn},
   /* 30 */ {VGA_PowerOn},
   /* 31 */ {DMA_PowerOn},
   /* 32 */ {Chipset_PowerOn},
   /* 33 */ {FlashRam_PowerOn},
   /* 34 */ {SIO_PowerOn},
   /* 35 */ {Timer_PowerOn},
   /* 36 */ {Serial_PowerOn},
   /* 37 */ {Parallel_PowerOn},
   /* 38 */ {CMOS_PowerOn},
   /* 39 */ {A20_PowerOn},
   /* 40 */ {Keyboard_PowerOn},
   /* 41 */ {Sound_PowerOn},
   /* 42 */ {SVGA_PowerOn},
   /* 43 */ {VLANCE_PowerOn},
   /* 44 */ {Kyxnet_PowerOn},
   /* 45 */ {PCIVide_PowerOn},
   /* 46 */ {BusLogic_PowerOn},
   /* 47 */ {PIC_PowerOn},
   /* 48 */ {GX_PowerOnRelayout},
   /* 49 */ {VMMLate_PowerOn},
   /* 50 */ {Passthrough_PowerOn},
   /* 51 */ {Device_PowerOnCheckpoint},
   /* 52 */ {Checkpoint_ResumeVM},
   /* 53 */ {Led_PowerOn},
   /* 54 */ {Device_PowerOnConnect},
};
static_assert(sizeof powerOnEntries / sizeof powerOnEntries[0] == 55,
              "power-on table has 55 entries");

} // namespace


const ModuleInitTable Machine_InitTable = {initEntries, sizeof initEntries / sizeof initEntries[0]};
const ModulePowerOnTable Machine_PowerOnTable = {powerOnEntries,
                                                 sizeof powerOnEntries / sizeof powerOnEntries[0]};


namespace {

void
MachineDiskClearHaltMarks(VM *)
{
   DiskClearHaltMarks();
}


/* The devices' groups saved with the processor and memory. */
void
MachineSharedGroups(VM *)
{
   Checkpoint_RegisterGroup("vide", Disk_CheckpointVIDE, nullptr, nullptr);
}

} // namespace


void
Machine_Install(void)
{
   static MainMachine machine;
   machine.initTable = &Machine_InitTable;
   machine.powerOnTable = &Machine_PowerOnTable;
   machine.poll.timerCheckExpired = Timer_PollCheckExpired;
   machine.poll.timerPeriodUsec = Timer_PollPeriodUsec;
   machine.poll.diskClearHaltMarks = MachineDiskClearHaltMarks;
   machine.registerSharedGroups = MachineSharedGroups;
   Main_SetMachine(&machine);
   GuiServices_Set(&GX_Services);
   MksServices_Set(&MKS_Services);
   GuiWindow_Set(&GX_WindowServices);
   /* The frame-buffer search of direct video checks the X server's
    * terminal through the virtual terminals of full-screen VGA. */
   static const XInfoVTHooks vtHooks = {VT_CheckState, VT_GetHomeNumber};
   XInfo_SetVTHooks(&vtHooks);
}
