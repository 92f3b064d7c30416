/*
 * ModuleTable.cpp --
 *
 *    The init table and the power-on table, and their runners.
 *
 *    The order is binding: the monitor-call table exists before anyone
 *    registers a call, the shared area before anyone asks for a named
 *    block, the host device before the monitor start-up, the virtual
 *    devices after the monitor start-up and the I/O space, the late
 *    monitor set-up after every device, the "devices" checkpoint group
 *    before a suspend file is resumed, and devices are connected last.
 *
 *    Entries named Pending_* stand in for components not built yet.
 */
#include "core/ModuleTable.h"

#include "core/AIO.h"
#include "core/Checkpoint.h"
#include "core/CheckpointSave.h"
#include "core/Device.h"
#include "core/Dlg.h"
#include "core/GuestMsg.h"
#include "core/GuestOS.h"
#include "core/GuestRpc.h"
#include "core/IOSpace.h"
#include "core/Loader.h"
#include "core/GuiServices.h"
#include "core/HostCPU.h"
#include "core/HostLinux.h"
#include "core/HostRTC.h"
#include "core/Log.h"
#include "core/MainDefaults.h"
#include "core/MksServices.h"
#include "core/MonitorStart.h"
#include "core/MonitorAction.h"
#include "core/MonitorLoop.h"
#include "core/Nvram.h"
#include "core/PhysMem.h"
#include "core/Poll.h"
#include "core/PowerOnPending.h"
#include "core/SharedArea.h"
#include "core/Sig.h"
#include "core/State.h"
#include "core/VMProbe.h"
#include "devices/disk/DiskInit.h"
#include "devices/scsi/BusLogic.h"
#include "devices/disk/PCIVide.h"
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


const ModuleInitTable ModuleTable_InitTable = {
   initEntries, sizeof initEntries / sizeof initEntries[0]};
const ModulePowerOnTable ModuleTable_PowerOnTable = {
   powerOnEntries, sizeof powerOnEntries / sizeof powerOnEntries[0]};


bool
ModuleTable_RunInit(const ModuleInitTable *table)
{
   for (size_t i = 0; i < table->count; i++) {
      const ModuleInitEntry &e = table->entries[i];
      if (e.init == nullptr || e.init()) {
         if (Msg_Present()) {
            Msg_Post(MSG_INFO, "msg.moduletable.initok",
                     "Module %d initialization succeeded.\n", (int)i);
         }
         continue;
      }
      if (Msg_Present()) {
         Msg_Post(MSG_ERROR, "msg.moduletable.nomsg",
                  "Module %d initialization failed.\n", (int)i);
      }
      for (size_t j = i; j-- > 0;) {
         if (table->entries[j].exit != nullptr) {
            table->entries[j].exit();
         }
      }
      return false;
   }
   return true;
}


void
ModuleTable_RunExit(const ModuleInitTable *table)
{
   for (size_t j = table->count; j-- > 0;) {
      if (table->entries[j].exit != nullptr) {
         table->entries[j].exit();
      }
   }
}


bool
ModuleTable_RunPowerOn(const ModulePowerOnTable *table, VM *vm)
{
   for (size_t i = 0; i < table->count; i++) {
      const ModulePowerOnEntry &e = table->entries[i];
      if (e.powerOn == nullptr || e.powerOn(vm)) {
         if (Msg_Present()) {
            Msg_Post(MSG_INFO, "msg.moduletable.powerOnOkay",
                     "Module %d power on succeeded.\n", (int)i);
         }
         continue;
      }
      if (Msg_Present()) {
         Msg_Post(MSG_ERROR, "msg.moduletable.powerOnFailed",
                  "Module %d power on failed.\n", (int)i);
      } else {
         Log("Poweron failed at module %d\n", (int)i);
      }
      return false;
   }
   return true;
}


bool
ModuleTable_Init(void)
{
   return ModuleTable_RunInit(&ModuleTable_InitTable);
}


void
ModuleTable_Exit(void)
{
   ModuleTable_RunExit(&ModuleTable_InitTable);
}


bool
ModuleTable_PowerOn(VM *vm)
{
   return ModuleTable_RunPowerOn(&ModuleTable_PowerOnTable, vm);
}
