/*
 * VGA.cpp --
 *
 *    The user-level VGA device: power-on (the shared block, the VGA
 *    memory region, the settings and the back ends), power-off, suspend
 *    and resume, and the suspend-file group "VGA".  The update tick and
 *    the rendering of the changed box are in VGAUpdate.cpp.
 */
#include "display/vga/VGA.h"

#include "monitor/vmm/VgaPowerOnRegs.h"

#include <cstdlib>
#include <cstring>

#include "core/checkpoint/Checkpoint.h"
#include "core/boundary/MonitorLoop.h"
#include "core/images/MonitorStart.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "display/vga/VGAInt.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Stands where a file name would in the panic message of VGACheckpoint.
const char kUnit[] = "F(vga)";

/* The record named by the block's device word: one VGA per process. */
enum : uint32_t { VGA_DEVICE_ID = 1 };


/* The register set the adapter starts from. */
void
VGALoadDefaultRegs(VGAShared *b)
{
   // VgaLoadPowerOnRegs is handed the block as plain bytes, so it depends on where the fields lie.
   // If a field in VGAShared moves away from the table's offsets, the build stops here instead of
   // registers being loaded into the wrong bytes.
   static_assert(offsetof(VGAShared, atAddress) == VGA_REGFILE_FIRST &&
                    offsetof(VGAShared, startAddress) == VGA_REGFILE_END &&
                    offsetof(VGAShared, crtc) == VGA_CRTC_OFFSET && offsetof(VGAShared, mo) == 845,
                 "the power-on register table's offsets");
   VgaLoadPowerOnRegs(reinterpret_cast<uint8_t *>(b));
}


// Answers MONCALL_VGA_NOOP, for which VGA_PowerOn registers it, without using either argument or
// touching the device.
uint32_t
VGANoopCall(void *, uint32_t *)
{
   return 4;
}


// Turns the back ends off first, while the record and the block are both still there for them. The
// cast from Device to VGADevice works because hdr is the record's first member; the other device
// callbacks here rely on the same layout.
void
VGAPowerOff(Device *dev)
{
   VGADevice *d = reinterpret_cast<VGADevice *>(dev);
   for (int i = 0; i < VGABackendCount(); i++) {
      const VGABackend *be = VGABackendAt(i);
      if (be->powerOff != nullptr) {
         be->powerOff(d->shared);
      }
   }
   if (dev->vm != nullptr) {
      // The tick gets d as its data, so it has to be removed before d is freed. Function, data and
      // kind of callback are the same as in VGA_PowerOn.
      Poll_CallbackRemove(dev->vm, VGAUpdateTick, d, POLL_REALTIME_PERIODIC);
      // The pointer is cleared only if it still names this record; from then on VGA_GetShared
      // returns null for the machine.
      if (dev->vm->vga == d) {
         dev->vm->vga = nullptr;
      }
   }
   free(d);
}


// The state stays DEVICE_SUSPENDING while the back ends run and becomes DEVICE_SUSPENDED only
// after the last one has returned.
void
VGASuspend(Device *dev, bool now)
{
   VGADevice *d = reinterpret_cast<VGADevice *>(dev);
   dev->state = DEVICE_SUSPENDING;
   for (int i = 0; i < VGABackendCount(); i++) {
      const VGABackend *be = VGABackendAt(i);
      if (be->suspend != nullptr) {
         be->suspend(d->shared, now);
      }
   }
   dev->state = DEVICE_SUSPENDED;
}


// Calls the back ends in the same forward order as VGASuspend, not in reverse.
void
VGAResume(Device *dev)
{
   VGADevice *d = reinterpret_cast<VGADevice *>(dev);
   dev->state = 4; // resuming
   for (int i = 0; i < VGABackendCount(); i++) {
      const VGABackend *be = VGABackendAt(i);
      if (be->resume != nullptr) {
         be->resume(d->shared);
      }
   }
   dev->state = DEVICE_RUNNING;
}


// One list of items serves both directions: each call gets the address of the field, and
// CPT_Restoring tells whether the values were just loaded. An index of -1 means the item has no
// such index. The geometry, the changed box and the change counts are not in the group.
bool
VGACheckpoint(CheckpointState *cs, Device *dev)
{
   VGADevice *d = reinterpret_cast<VGADevice *>(dev);
   VGAShared *b = d->shared;
   if (b->fullScreenActive) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   CPT_Item8A(cs, "atAddress", -1, -1, &b->atAddress);
   CPT_Item8A(cs, "atAddressMode", -1, -1, &b->atAddressMode);
   CPT_Item8A(cs, "atPELAccessDisable", -1, -1, &b->atPELAccessDisable);
   for (int32_t i = 0; i < (int32_t)VGA_AT_REGS; i++) {
      CPT_Item8A(cs, "at", i, -1, &b->at[i]);
   }
   CPT_Item8A(cs, "seqAddress", -1, -1, &b->seqAddress);
   for (int32_t i = 0; i < (int32_t)VGA_SEQ_REGS; i++) {
      CPT_Item8A(cs, "seq", i, -1, &b->seq[i]);
   }
   CPT_Item8A(cs, "grAddress", -1, -1, &b->grAddress);
   for (int32_t i = 0; i < (int32_t)VGA_GR_REGS; i++) {
      CPT_Item8A(cs, "gr", i, -1, &b->gr[i]);
   }
   CPT_Item8A(cs, "crtcAddress", -1, -1, &b->crtcAddress);
   for (int32_t i = 0; i < (int32_t)VGA_CRTC_REGS; i++) {
      CPT_Item8A(cs, "crtc", i, -1, &b->crtc[i]);
   }
   CPT_Item8A(cs, "pelAddress", -1, -1, &b->pelAddress);
   CPT_Item8A(cs, "pelSubaddress", -1, -1, &b->pelSubaddress);
   CPT_Item8A(cs, "pelReadMode", -1, -1, &b->pelReadMode);
   // Each colour byte is an item of its own, 256 * 3 = 768 in all; pel[5][2], for example, goes
   // under the indexes 5 and 2.
   for (int32_t i = 0; i < 256; i++) {
      for (int32_t c = 0; c < 3; c++) {
         CPT_Item8A(cs, "pel", i, c, &b->pel[i][c]);
      }
   }
   CPT_Item8A(cs, "mo", -1, -1, &b->mo);
   CPT_Item8A(cs, "pm", -1, -1, &b->pm);
   CPT_Item8A(cs, "fc", -1, -1, &b->fc);
   CPT_Item8A(cs, "ema", -1, -1, &b->ema);
   CPT_Item8A(cs, "eac", -1, -1, &b->eac);
   CPT_Item8A(cs, "status0", -1, -1, &b->status0);
   CPT_Item8A(cs, "status1", -1, -1, &b->status1);
   CPT_Item32A(cs, "latch", -1, -1, &b->latch);
   // All four planes go as one block, 4 * 0x10000 = 0x40000 bytes.
   CPT_Block(cs, "fb", -1, -1, d->memory, VGA_MEMORY_SIZE, 0);
   CPT_Item16A(cs, "horizCount", -1, -1, &b->horizCount);
   CPT_Item16A(cs, "vertCount", -1, -1, &b->vertCount);
   CPT_Item8A(cs, "vbeSVGAOn", -1, -1, &b->vbeSVGAOn);
   if (CPT_Restoring(cs)) {
      /* Everything on the screen is new; the monitor recomputes the
       * geometry from the restored registers when it attaches. */
      b->modeChanged = 1;
      b->fontChanged = 1;
      b->colormapChanged = 1;
      b->forceRedraw = 1;
   }
   return true;
}


// The callers that fail before the record exists pass null, which free accepts.
void
VGAPowerOnFailed(VGADevice *d)
{
   free(d);
   Msg_Post(MSG_ERROR, "msg.vga.powerOnFailed", "Failed to initialize VGA device.\n");
}

} // namespace


// An empty init slot counts as success, and the first back end that returns false ends the loop,
// so the ones after it are not started.
bool
VGA_Init(void)
{
   for (int i = 0; i < VGABackendCount(); i++) {
      const VGABackend *be = VGABackendAt(i);
      if (be->init != nullptr && !be->init()) {
         Msg_Post(MSG_ERROR, "msg.vga.initFailed", "Failed to initialize VGA device.\n");
         return false;
      }
   }
   return true;
}


void
VGA_Exit(void)
{
   for (int i = 0; i < VGABackendCount(); i++) {
      const VGABackend *be = VGABackendAt(i);
      if (be->exit != nullptr) {
         be->exit();
      }
   }
}


// The order matters: the block is zeroed, then given its memory address, power-on registers and
// settings, and only then shown to the back ends. The call handler, the tick and the device entry
// come last, so no failure return has to undo them.
bool
VGA_PowerOn(VM *vm)
{
   VGAShared *b = static_cast<VGAShared *>(SharedArea_Alloc("VGA", VGA_SHARED_SIZE));
   if (b == nullptr) {
      Msg_Append("msg.vga.noSharedAreaMem", "Cannot allocate shared VGA structure.\n");
      VGAPowerOnFailed(nullptr);
      return false;
   }
   VGADevice *d = static_cast<VGADevice *>(calloc(1, sizeof *d));
   if (d == nullptr) {
      Msg_Append("msg.vga.noMem", "Cannot allocate memory for VGA device structure.\n");
      VGAPowerOnFailed(nullptr);
      return false;
   }
   // Clears the change flags, the back ends' record ids and vbeSVGAOn too, so whatever is not set
   // below starts at 0.
   memset(b, 0, sizeof *b);
   d->shared = b;
   b->device = VGA_DEVICE_ID;
   d->memory = Monitor_AllocRegion(vm, VGA_MEMORY_SIZE, nullptr, false, "VGA", nullptr);
   if (d->memory == nullptr) {
      VGAPowerOnFailed(d);
      return false;
   }
   b->memory = (uint32_t)(uintptr_t)d->memory;
   VGALoadDefaultRegs(b);
   b->maxChangeCount = (uint32_t)Config_GetLong(80000, "vga.maxChangeCount");
   b->maxChangeTick = (uint32_t)Config_GetLong(4, "vga.maxChangeTick");
   b->maxNoChangeTick = (uint32_t)Config_GetLong(2, "vga.maxNoChangeTick");
   b->directStatus1 = Config_GetBool(FALSE, "vga.directStatus1") ? 1 : 0;
   for (int i = 0; i < VGABackendCount(); i++) {
      const VGABackend *be = VGABackendAt(i);
      // Back ends run before vm->vga is set, so a powerOn has to use the block it is passed;
      // VGA_GetShared(vm) does not return it yet.
      if (be->powerOn != nullptr && !be->powerOn(b, vm)) {
         VGAPowerOnFailed(d);
         return false;
      }
   }
   MonitorLoop_RegisterHandler(vm, MONCALL_VGA_NOOP, VGANoopCall, nullptr);
   // The period is in microseconds: 10000 is the 10 ms tick, so a vga.maxChangeTick of 4 spans 40
   // ms.
   Poll_Callback(vm, VGAUpdateTick, d, POLL_REALTIME_PERIODIC, 10000, nullptr);
   d->hdr.name = "VGA";
   d->hdr.powerOff = VGAPowerOff;
   d->hdr.suspend = VGASuspend;
   d->hdr.resume = VGAResume;
   d->hdr.checkpoint = VGACheckpoint;
   Device_Add(vm, &d->hdr);
   vm->vga = d;
   return true;
}


VGAShared *
VGA_GetShared(VM *vm)
{
   return vm != nullptr && vm->vga != nullptr ? vm->vga->shared : nullptr;
}


// Does nothing when the machine has no VGA. The flag is one of the checkpoint items, so it
// survives suspend and resume.
void
VGA_SetVBESVGAOn(VM *vm, bool on)
{
   VGAShared *b = VGA_GetShared(vm);
   if (b != nullptr) {
      b->vbeSVGAOn = on ? 1 : 0;
   }
}
